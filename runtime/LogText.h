#pragma once
// Texts that reach the log from outside (received payloads): bounded in size, and escaped for
// line-oriented output so that no byte of a message can forge a row or drive a terminal.
#include <cstddef>
#include <string>
#include <string_view>

// Received payloads are shown up to this many bytes.
inline constexpr size_t kLogPayloadMax = 64 * 1024;

// The payload as a log row shows it: whole when it fits, else its first max bytes (cut before a
// UTF-8 character that does not fit whole) followed by "… (N bytes)".
std::string LogPayload(std::string_view payload, size_t max = kLogPayloadMax);

// Appends one field of a text log line: backslash, TAB, CR and LF as \\ \t \r \n; every other
// control character (C0, DEL, C1) and every byte that is not part of valid UTF-8 as \xNN.
void AppendEscapedField(std::string& line, std::string_view field);
