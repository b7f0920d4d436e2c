#pragma once

// Marks the functions the add-on library exports by name; everything else stays hidden.
#define ORLIX_EXPORT __attribute__((visibility("default")))
