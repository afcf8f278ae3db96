// A player on the audio output: what a program that plays through the sound
// device adds to the player, which itself knows no device.
#pragma once

#include <cstdint>

#include "player/player.h"

namespace pel {

// player_load, then starts the audio output playing silence with this player's
// pump as its fill callback. Returns the audio output's result, or 0 without
// starting it when the image does not parse.
int player_open(Player& p, const uint8_t* image, void* window);
void player_close(Player& p);
// Milliseconds of the song heard so far; negative before its first sample.
int32_t player_position_ms(const Player& p);

}  // namespace pel
