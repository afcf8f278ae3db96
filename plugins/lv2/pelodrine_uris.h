// The plugin's URIs, shared by its source, its Turtle description and the tests.
#pragma once

#define PELODRINE_LV2_URI "urn:pelodrine:instrument"
// The patch text's path: the property a host shows as a file chooser.
#define PELODRINE_LV2_PATCH_FILE PELODRINE_LV2_URI "#patch"
// The patch text's content, kept in the host's session beside the path.
#define PELODRINE_LV2_PATCH_TEXT PELODRINE_LV2_URI "#patch-text"
