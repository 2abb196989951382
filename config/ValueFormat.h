#pragma once
// Text forms of values shared by every message kind. Locale independent.
#include <string>
#include <string_view>
#include <variant>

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

// A value handed to Python as it is, without source text: None, int, float or str (UTF-8).
using TPyValue = std::variant<std::monostate, long long, double, std::string>;

// The number as the message functions receive it: a whole number below 1e15 in magnitude is an
// int, anything else a float (nan and inf included), as the general number format writes them.
TPyValue PyNumberValue(double v);
// The same into a value that is reused message after message (no new variant each time).
void SetPyNumber(TPyValue& out, double v);
