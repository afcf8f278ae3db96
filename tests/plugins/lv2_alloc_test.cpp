// run() allocates nothing: the plugin's audio-thread calls under the
// allocation counter, through a patch swap, a song's worth of MIDI, turned
// knobs and the conversion to the host's rate.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "plugins/lv2_host.h"
#include "support/alloc_counter.h"

namespace pel::test {
namespace {

void count_audio_thread(bool entering) { g_counting.store(entering); }

TEST(Lv2PluginAlloc, RunAllocatesNothingAtEitherRate) {
  const std::string path = "/tmp/pel-lv2-alloc-" + std::to_string(getpid()) + ".txt";
  std::ofstream(path) << "[program tone]\nosc1_wave = saw\nvelocity -> env1_gain 127\n[channels]\n1 = tone\n";
  Lv2World world;
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    SCOPED_TRACE(rate);
    Lv2Instance inst(world, rate);
    ASSERT_TRUE(inst.ok());
    inst.run(64);  // the host's own first-block work stays outside the window
    g_allocations.store(0);
    Lv2Instance::audio_thread_hook = count_audio_thread;
    inst.set_patch_file(path);  // swapped in at the second block below
    for (int block = 0; block < 400; ++block) {
      const uint8_t note = static_cast<uint8_t>(36 + block % 48);
      const uint8_t on[] = {0x90, note, 100}, off[] = {0x80, note, 0};
      inst.midi(0, on, 3);
      inst.midi(block % 300, off, 3);
      // Knobs turned on the way: a program parameter, the program, a global.
      inst.set_control("filter1_cutoff", static_cast<float>(block % 128));
      if (block % 50 == 0) inst.set_control("program", static_cast<float>(block % 128));
      inst.set_control("delay_mix", static_cast<float>(block % 100));
      inst.run(block % 2 == 0 ? 333 : 1 + block % 7);
    }
    Lv2Instance::audio_thread_hook = nullptr;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_NE(inst.log().size(), 0u);  // the patch did load inside the window
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace pel::test
