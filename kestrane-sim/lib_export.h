#pragma once
// The library exports only its entry points.
#define KS_EXPORT __attribute__((visibility("default")))
