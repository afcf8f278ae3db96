// The song image built into the program.
#pragma once

extern const unsigned char kBuiltinSong[];
extern const unsigned int kBuiltinSongSize;
