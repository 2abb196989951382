#pragma once
// The tag server's selection dialog (TagSel2 of its client library) with a text in and out.
#include <string>

// Hands text to the dialog as its preset and, when the user chose, replaces it by the chosen tag
// names, one per line, and returns true. False (text unchanged) when the user cancelled or the
// library or its dialog is missing.
bool BrowseTags(std::string& text);
