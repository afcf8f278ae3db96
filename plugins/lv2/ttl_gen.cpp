// Writes the parts of the plugin's bundle that come from the parameter table
// and the factory bank: a control port for each sound parameter (spliced into
// the plugin's description where it says %PARAMETER_PORTS%), the presets, and
// the manifest that lists them. Run by the build; a hand-kept copy would drift
// from the table the engine reads.
//
// usage: pelodrine-lv2-gen PLUGIN.ttl.head MANIFEST.ttl.head OUT_DIR
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lv2/pelodrine_ports.h"
#include "lv2/pelodrine_uris.h"
#include "pelodrine/pelodrine.h"

namespace {

// The whole file comes back in one string, its line ends untouched because the stream is binary. A
// path that cannot be opened gives an empty string instead of an error; for the plugin's
// description main then stops because the marker is not found.
std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the path held. The directory has to exist already, since an ofstream creates
// files but no directories.
bool write_all(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// Makes a Turtle string literal, delimiters included: a"b becomes "a\"b". A line break is written
// as the two characters \n because a literal in single double quotes may not span lines.
std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    if (c == '\n') {
      q += "\\n";
      continue;
    }
    q += c;
  }
  return q + '"';
}

// "filter1_cutoff" reads "Filter1 cutoff" in a host's list.
std::string label_of(const std::string& name) {
  std::string s = name;
  for (char& c : s) c = c == '_' ? ' ' : c;
  // Only a lower-case ASCII first letter changes, so a name that starts with a digit or a capital
  // keeps it.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Gives the predicate and object without the closing semicolon, which port() adds, and an empty
// string for no unit, for which port() writes no line. A unit without a case of its own is
// described in place: "Hz" gets the label and symbol "Hz" and the render pattern "%f Hz".
std::string unit_of(const char* unit) {
  const std::string u = unit;
  if (u.empty()) return "";
  if (u == "semitone") return "units:unit units:semitone12TET";
  if (u == "ms") return "units:unit units:ms";
  return "units:unit [ a units:Unit ; rdfs:label " + quoted(u) + " ; units:symbol " + quoted(u) +
         " ; units:render " + quoted("%f " + u) + " ]";
}

// Appends one port as a further object of a list already begun: the leading comma needs a port
// before it in the description, and the text after the last port has to end the statement. The
// prefixes lv2, rdfs, rdf and units are the description's to declare.
void port(std::ostringstream& out, uint32_t index, const std::string& symbol, const std::string& name,
          const std::string& comment, int minimum, int maximum, int value, const std::string& unit,
          const std::vector<std::pair<int, std::string>>& points) {
  out << " , [\n\t\ta lv2:InputPort, lv2:ControlPort ;\n";
  out << "\t\tlv2:index " << index << " ;\n";
  out << "\t\tlv2:symbol " << quoted(symbol) << " ;\n";
  out << "\t\tlv2:name " << quoted(name) << " ;\n";
  if (!comment.empty()) out << "\t\trdfs:comment " << quoted(comment) << " ;\n";
  out << "\t\tlv2:portProperty lv2:integer" << (points.empty() ? "" : ", lv2:enumeration") << " ;\n";
  for (const auto& [v, label] : points) {
    out << "\t\tlv2:scalePoint [ rdfs:label " << quoted(label) << " ; rdf:value " << v << " ] ;\n";
  }
  if (!unit.empty()) out << "\t\t" << unit << " ;\n";
  out << "\t\tlv2:default " << value << " ;\n";
  out << "\t\tlv2:minimum " << minimum << " ;\n";
  out << "\t\tlv2:maximum " << maximum << "\n\t]";
}

// Values without a name are skipped but the others keep their numbers: names for 0 and 2 alone
// give points at 0 and 2. With count 0 the list is empty, and port() then leaves out the
// enumeration property.
std::vector<std::pair<int, std::string>> value_names(bool global, int index, int count) {
  std::vector<std::pair<int, std::string>> points;
  for (int v = 0; v < count; ++v) {
    if (const char* n = pel_param_value_name(global ? 1 : 0, index, v)) points.emplace_back(v, n);
  }
  return points;
}

// The factory bank's programs as a channel plays them.
struct Factory {
  pel_bank* bank = nullptr;
  pel_synth* synth = nullptr;

  bool open() {
    // The synth is created only once the bank exists, and it takes a reference of its own to it.
    return pel_bank_factory(&bank) == PEL_OK && pel_synth_create(PELODRINE_SONG_RATE, bank, &synth) == PEL_OK;
  }
  void close() {
    pel_synth_free(synth);
    pel_bank_free(bank);
  }
  // Channel and program count from 0: choose(0, 40) sends the bytes C0 28.
  void choose(int channel, int program) {
    const uint8_t change[2] = {static_cast<uint8_t>(0xc0 | channel), static_cast<uint8_t>(program)};
    pel_synth_midi(synth, 0, change, sizeof change);
    // pel_synth_midi only queues the bytes. A render of zero frames applies them and writes no
    // sample, which is why null outputs are accepted; without it program() would still read the
    // sound chosen before.
    pel_synth_render_planar(synth, nullptr, nullptr, 0);
  }
  // Values are in the parameter table's order, the order that the port indices and
  // program_values() rely on.
  std::vector<int> program(int channel) {
    std::vector<int> values(PEL_PROGRAM_PARAMS);
    for (int i = 0; i < PEL_PROGRAM_PARAMS; ++i) {
      uint8_t v = 0;
      pel_synth_get_program_param(synth, channel, i, &v);
      values[i] = v;
    }
    return values;
  }
};

// Call this before presets(), which leaves channel 0 on the last program: the program controls'
// defaults are read from that channel as it stands.
std::string parameter_ports(Factory& f) {
  std::ostringstream out;
  std::vector<std::pair<int, std::string>> channels, programs;
  for (int ch = 1; ch <= 16; ++ch) {
    channels.emplace_back(ch, ch == 10 ? "10 (drums)" : std::to_string(ch));
  }
  // The control's value counts from 0 and its label from 1, so value 0 is shown as "1" and the
  // first name. The bank must name all 128 programs, as a missing name is a null pointer.
  for (int n = 0; n < 128; ++n) programs.emplace_back(n, std::to_string(n + 1) + " " + label_of(pel_bank_program_name(f.bank, n)));
  port(out, pel::kPortEditChannel, "channel", "Edit channel",
       "The MIDI channel whose program the program controls edit and the program control chooses.", 1, 16, 1, "",
       channels);
  port(out, pel::kPortEditProgram, "program", "Edit channel program",
       "Chooses the edit channel's General MIDI program, as a program change does.", 0, 127, 0, "", programs);
  for (int i = 0; i < PEL_GLOBAL_PARAMS; ++i) {
    pel_param_info info;
    pel_global_param_info(i, &info);
    uint8_t value = info.default_value;
    // The default written to the port is the global the factory bank plays with, not the one in
    // the parameter table.
    pel_synth_get_global(f.synth, i, &value);
    port(out, pel::kPortFirstGlobal + i, info.name, label_of(info.name), info.meaning, info.minimum, info.maximum,
         value, unit_of(info.unit), value_names(true, i, info.value_names));
  }
  const std::vector<int> first = f.program(0);
  for (int i = 0; i < PEL_PROGRAM_PARAMS; ++i) {
    pel_param_info info;
    pel_program_param_info(i, &info);
    port(out, pel::kPortFirstProgram + i, info.name, label_of(info.name), info.meaning, info.minimum, info.maximum,
         first[i], unit_of(info.unit), value_names(false, i, info.value_names));
  }
  return out.str();
}

// Ends the preset's statement with a full stop, so the caller's last line before it must end in a
// semicolon. Each symbol has to equal the one parameter_ports() gave the port.
void preset_ports(std::ostringstream& out, const std::vector<std::pair<std::string, int>>& values) {
  for (size_t k = 0; k < values.size(); ++k) {
    out << (k == 0 ? "\tlv2:port " : " , ") << "[ lv2:symbol " << quoted(values[k].first)
        << " ; pset:value " << values[k].second << " ]";
  }
  out << " .\n\n";
}

// Expects one value for each program parameter, as Factory::program() returns them. Globals are
// not listed, so these presets carry no value for them.
std::vector<std::pair<std::string, int>> program_values(const std::vector<int>& values) {
  std::vector<std::pair<std::string, int>> v;
  for (int i = 0; i < PEL_PROGRAM_PARAMS; ++i) {
    pel_param_info info;
    pel_program_param_info(i, &info);
    v.emplace_back(info.name, values[i]);
  }
  return v;
}

// Presets: every GM program on the edit channel, the drum kit on channel 10,
// and the built-in song's sounds for the whole instrument.
std::string presets(Factory& f, std::vector<std::string>* uris) {
  std::ostringstream out;
  out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
         "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
         "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
         "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n";
  for (int n = 0; n < 128; ++n) {
    // The name enters the URI unescaped, so it may hold no space or other character that a URI
    // forbids, and it has to be unique in the bank.
    const std::string uri = std::string(PELODRINE_LV2_URI) + ":preset:" + pel_bank_program_name(f.bank, n);
    uris->push_back(uri);
    f.choose(0, n);
    std::vector<std::pair<std::string, int>> values = program_values(f.program(0));
    // Sets the program control along with the sound, counting from 0 as that port does.
    values.insert(values.begin(), {"program", n});
    char label[160];
    // The padding keeps labels in program order when sorted as text: n = 0 gives "001", n = 99
    // gives "100".
    std::snprintf(label, sizeof label, "%03d %s", n + 1, label_of(pel_bank_program_name(f.bank, n)).c_str());
    out << '<' << uri << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" << PELODRINE_LV2_URI << "> ;\n"
        << "\trdfs:label " << quoted(label) << " ;\n";
    preset_ports(out, values);
  }
  {
    const std::string uri = std::string(PELODRINE_LV2_URI) + ":preset:drum_kit";
    uris->push_back(uri);
    // Index 9 is MIDI channel 10. The loop above changed channel 0 only, so this one still has its
    // starting sound.
    std::vector<std::pair<std::string, int>> values = program_values(f.program(9));
    // The channel control counts from 1, unlike the index passed to program().
    values.insert(values.begin(), {"channel", 10});
    out << '<' << uri << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" << PELODRINE_LV2_URI << "> ;\n"
        << "\trdfs:label \"Drum kit (channel 10)\" ;\n"
        << "\trdfs:comment \"Edits channel 10, where the General MIDI drum kit plays: a key is a drum.\" ;\n";
    preset_ports(out, values);
  }
  {
    const std::string uri = std::string(PELODRINE_LV2_URI) + ":preset:builtin_song";
    uris->push_back(uri);
    // This preset carries state instead of port values, so it ends its own statement and does not
    // go through preset_ports().
    out << '<' << uri << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" << PELODRINE_LV2_URI << "> ;\n"
        << "\trdfs:label \"Built-in song's sounds\" ;\n"
        << "\trdfs:comment \"The whole instrument plays the built-in song's sixteen programs, on the engine's own "
           "messages.\" ;\n"
        << "\tstate:state [ <" << PELODRINE_LV2_SOUNDS << "> \"builtin\" ] .\n";
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pelodrine-lv2-gen PLUGIN.ttl.head MANIFEST.ttl.head OUT_DIR\n");
    return 2;
  }
  Factory f;
  if (!f.open()) {
    std::fprintf(stderr, "pelodrine-lv2-gen: %s\n", pel_last_error());
    return 1;
  }
  std::string plugin = read_all(argv[1]);
  const std::string marker = "%PARAMETER_PORTS%";
  const size_t at = plugin.find(marker);
  if (at == std::string::npos) {
    std::fprintf(stderr, "pelodrine-lv2-gen: %s has no %s\n", argv[1], marker.c_str());
    return 1;
  }
  // Only the first marker is replaced. The ports are made here, ahead of the presets, while
  // channel 0 still has its starting program.
  plugin.replace(at, marker.size(), parameter_ports(f));
  std::vector<std::string> uris;
  const std::string preset_text = presets(f, &uris);
  std::string manifest = read_all(argv[2]);
  // The entries below use pset:, so it is declared here; lv2: and rdfs: have to come from the
  // manifest's head.
  manifest += "\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n\n";
  for (const std::string& uri : uris) {
    // The relative name must stay that of the file written below, where a host finds the preset's
    // contents.
    manifest += "<" + uri + ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" PELODRINE_LV2_URI "> ;\n\trdfs:seeAlso <presets.ttl> .\n";
  }
  const std::string dir = argv[3];
  f.close();
  // Writing stops at the first failure and leaves the files before it in place; the manifest,
  // which points to the presets, comes last.
  if (!write_all(dir + "/pelodrine.ttl", plugin) || !write_all(dir + "/presets.ttl", preset_text) ||
      !write_all(dir + "/manifest.ttl", manifest)) {
    std::fprintf(stderr, "pelodrine-lv2-gen: cannot write into %s\n", argv[3]);
    return 1;
  }
  return 0;
}
