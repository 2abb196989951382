#pragma once
// Text forms of values shared by every message kind. Locale independent.
#include <string>
#include <string_view>

// The general number format: 15 significant digits, "." separator, fixed notation for
// 1e-4 <= |v| < 1e15, else d.dddE[-]x; "NAN", "INF", "-INF" for non-finite values.
std::string FormatGeneral(double v);
void AppendGeneral(std::string& out, double v);

// JSON string content: \" \\ and control characters escaped (\b \t \n \f \r, else \u00XX).
void AppendJsonEscaped(std::string& out, std::string_view s);
std::string JsonEscape(std::string_view s);

// A Python string literal (with its quotes) that denotes exactly s (UTF-8 kept as it is).
void AppendPyLiteral(std::string& out, std::string_view s);
std::string PyLiteral(std::string_view s);
