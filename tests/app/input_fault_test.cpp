// Song images from outside whose data would reach the engine as other messages
// than the song's: refused before playing, with the stream and event named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player/offline_render.h"
#include "player/song.h"
#include "player/test_songs.h"

namespace pel {
namespace {

bool keep_nothing(void*, const StereoSample*, uint32_t) { return true; }

TEST(InputFaults, DataValuesAbove127AreRefusedNamingTheStreamAndEvent) {
  struct Case {
    const char* name;
    void (*add)(SongBuilder&);
    const char* message;
  };
  // 0xFF would reset the engine where a message may start under running
  // status, 0xC8 start a program change there, and 0xFD ends the tick's buffer
  // early wherever it stands.
  static const Case kCases[] = {
      {"note number",
       [](SongBuilder& b) {
         song_note(b, 2, 10, 60, 100);
         song_note(b, 2, 10, 0xff, 100);
       },
       "channel 3 note stream: event 3 has the MIDI data value 255, above 127"},
      {"velocity", [](SongBuilder& b) { song_note(b, 2, 10, 60, 0xfd); },
       "channel 3 note stream: event 2 has the MIDI data value 253, the end marker of a MIDI buffer"},
      {"controller value", [](SongBuilder& b) { song_controller(b, 2, 5, 7, 0xc8); },
       "channel 3 controller 7 stream: event 0 has the MIDI data value 200, above 127"},
      {"pitch bend", [](SongBuilder& b) { song_pitch_bend(b, 2, 5, 0, 0x80); },
       "channel 3 pitch bend stream: event 0 has the MIDI data value 128, above 127"},
      // A program number's bit 7 is cleared by the engine; only the marker harms.
      {"program number", [](SongBuilder& b) { song_program(b, 2, 5, 0xfd); },
       "channel 3 program change stream: event 0 has the MIDI data value 253, the end marker of a MIDI buffer"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SongBuilder b;
    b.globals = open_globals();
    song_add_program(b, audible_program());
    song_note(b, 2, 0, 60, 100);
    song_note(b, 2, 1, 60, 0);
    SongBuilder good = b;
    c.add(b);
    const std::vector<uint8_t> image = write_song(b);
    std::string error;
    EXPECT_FALSE(song_check(image.data(), image.size(), &error));
    EXPECT_EQ(error, c.message);
    error.clear();
    EXPECT_FALSE(offline_render(image.data(), image.size(), RenderOptions{}, keep_nothing, nullptr, &error));
    EXPECT_EQ(error, c.message);

    const std::vector<uint8_t> fine = write_song(good);
    EXPECT_TRUE(song_check(fine.data(), fine.size(), &error)) << error;
  }
}

}  // namespace
}  // namespace pel
