// The plugin's URIs, shared by its source, its Turtle description and the tests.
#pragma once

#define PELODRINE_LV2_URI "urn:pelodrine:instrument"
// The patch text's path: the property a host shows as a file chooser.
#define PELODRINE_LV2_PATCH_FILE PELODRINE_LV2_URI "#patch"
// The patch text's content, kept in the host's session beside the path.
#define PELODRINE_LV2_PATCH_TEXT PELODRINE_LV2_URI "#patch-text"
// Which sounds the instrument starts from: "factory" (the General MIDI bank),
// "builtin" (the built-in song's) or "text" (the patch text).
#define PELODRINE_LV2_SOUNDS PELODRINE_LV2_URI "#sounds"
// The sound parameters' edits (common/sound_edits.h), kept in a session.
#define PELODRINE_LV2_EDITS PELODRINE_LV2_URI "#edits"
// The sound controls' values as the instance last read them, kept beside the
// edits so that a restore can tell a host value it never read.
#define PELODRINE_LV2_CONTROLS PELODRINE_LV2_URI "#controls"
// A path to write the sounds to as a patch text: a patch:Set of it exports.
#define PELODRINE_LV2_EXPORT PELODRINE_LV2_URI "#export"
