/*
 * Decides whether a group fires in a scan and builds the message it sends. DecideFire comes first:
 * it sizes sel to the group's items, and the composing functions index sel by item without
 * checking. The calls are linked by state kept in the group: DecideFire moves the timer slot and
 * reads the change state, while the JSON path moves the change references once an item is written.
 * The stamp text is shared by the groups of one scan.
 */
#include "runtime/Compose.h"

#include <cstdio>

#include "config/ValueFormat.h"

namespace {

// The value text of the JSON kinds: a number, a quoted escaped text or nil.
void AppendJsonValue(std::string& out, const TMQTTItem& it) {
  const TKSData1* v = it.fpKS;
  if (v && v->fType == tyDouble) {
    AppendGeneral(out, v->fDbl);
  } else if (v && v->fType == tyString) {
    out += '"';
    AppendJsonEscaped(out, v->fStr);
    out += '"';
  } else {
    out += "nil";
  }
}

// The text goes in unescaped and with no separator, so any comma or further member has to be part
// of fETC itself.
void AppendEtc(std::string& out, const TMQTTItem& it) {
  if (it.fpKS) out += it.fETC;
  else out += "nil";
}

}  // namespace

std::int64_t SecondOfDay(const TLocalTime& now) {
  return (static_cast<std::int64_t>(now.h) * 60 + now.mi) * 60 + now.s;
}

TFireDecision DecideFire(TMQTTGroup& gr, bool bFirst, const TLocalTime& now, std::vector<char>& sel) {
  TFireDecision d;
  d.t = now;
  const size_t count = gr.Items.size();
  sel.assign(count, 1);
  if (gr.fMQTTType == tySubscrib) return d;
  const std::int64_t secs = SecondOfDay(now);
  // An interval below 1 counts as 1, so the divisions by period below never divide by zero.
  const std::int64_t iv = gr.fInterval < 1 ? 1 : gr.fInterval;
  std::int64_t period = 0;
  switch (gr.fTriger) {
    case trSec: period = iv; break;
    case trMin: period = iv * 60; break;
    case trHour: period = iv * 3600; break;
    default: break;
  }
  // The first scan ignores the trigger and the enable tag. It records the current slot, so a timed
  // group next fires when the slot changes, not one full interval after the start.
  if (bFirst) {
    d.fire = gr.fbUploadFirst;
    if (period > 0) gr.fTick0 = static_cast<std::int32_t>(secs / period);
    return d;
  }
  switch (gr.fTriger) {
    case trSec:
    case trMin:
    case trHour: {
      // Slots are counted from midnight. With 5 minutes the period is 300: 10:07:30 is second
      // 36450, slot 121, and 10:10:02 is second 36602, slot 122, which fires. Testing for a
      // different slot rather than a larger one lets the return to slot 0 after midnight fire too.
      const auto slot = static_cast<std::int32_t>(secs / period);
      if (slot != gr.fTick0) {
        d.fire = true;
        gr.fTick0 = slot;
      }
      break;
    }
    case trChangeC:
      // No early exit here: each item needs its own flag in sel, since only the changed ones are
      // sent.
      for (size_t i = 0; i < count; ++i) {
        sel[i] = gr.IsChange(static_cast<int>(i)) ? 1 : 0;
        if (sel[i]) d.fire = true;
      }
      break;
    case trChangeAll:
      // One change is enough, because sel stays all ones and the whole group is sent.
      for (size_t i = 0; i < count && !d.fire; ++i) d.fire = gr.IsChange(static_cast<int>(i));
      break;
    case trFirstC: d.fire = gr.IsChange(0); break;
    case trFirst1: d.fire = gr.IsChange(0) && gr.IsTrue(0); break;
    case trFirst0: d.fire = gr.IsTrue(0); break;
    default: break;  // a trigger this program does not know never fires
  }
  if (d.fire) {
    if (gr.fTriger == trFirst0) d.writeOff = true;
    // With fEnableTag set, the second item gates the message; a group with fewer than two items is
    // not gated. The timer slot has already moved by now, so a suppressed slot is not tried again
    // in the next scan.
    if (gr.fEnableTag && count >= 2 && !gr.IsTrue(1)) d.fire = false;
  }
  if (d.fire && period > 0) {
    // The message carries the slot's start, not the scan's time: slot 122 of 300 seconds gives
    // 36600, so a scan at 10:10:02 is stamped 10:10:00.
    const std::int64_t start = static_cast<std::int64_t>(gr.fTick0) * period;
    d.t.h = static_cast<int>(start / 3600);
    d.t.mi = static_cast<int>((start / 60) % 60);
    d.t.s = static_cast<int>(start % 60);
  }
  return d;
}

namespace {

// The selected items of a JSON group appended to out, comma-separated; returns how many.
size_t AppendJsonItems(TMQTTGroup& gr, const std::vector<char>& sel, const TLocalTime& t, std::string& stamp,
                       std::string& out, bool plainKeys) {
  size_t n = 0;
  const bool iij = gr.fMQTTType == tyPublishIIJ;
  for (size_t i = 0; i < gr.Items.size(); ++i) {
    if (!sel[i]) continue;
    TMQTTItem& it = *gr.Items[i];
    if (n++) out += ',';
    if (iij) {
      if (stamp.empty()) {
        // One stamp per scan, from the first group of this kind that composes.
        stamp = ",\"timestamp\":";
        stamp += std::to_string(SecondsAsIfUtc(t));
      }
      out += "{\"name\":\"";
      if (plainKeys) out += it.fMQTTTag;
      else AppendJsonEscaped(out, it.fMQTTTag);
      out += "\",\"value\":";
      AppendJsonValue(out, it);
      out += stamp;
      AppendEtc(out, it);
      out += '}';
    } else {
      out += '"';
      if (plainKeys) out += it.fMQTTTag;
      else AppendJsonEscaped(out, it.fMQTTTag);
      out += "\":";
      AppendJsonValue(out, it);
      AppendEtc(out, it);
    }
    // Only items that were sent and have a value move their reference; a change in an unselected
    // item stays pending.
    if (it.fpKS) gr.SetChangeRef(i, it.fpKS->fDbl, it.fpKS->fStr);
  }
  return n;
}

// n digits of v (0 <= v < 10^n).
void AppendDigits(std::string& out, int v, int n) {
  // Four places are enough for the year, the longest field written here; a larger n would overrun
  // the buffer.
  char buf[4];
  for (int k = n - 1; k >= 0; --k, v /= 10) buf[k] = static_cast<char>('0' + v % 10);
  out.append(buf, static_cast<size_t>(n));
}

// {"TIMESTAMP":"YYYY-MM-DDThh:mm:ssZ",
void AppendTimestampHead(std::string& out, const TLocalTime& t) {
  const int two[] = {t.m, t.d, t.h, t.mi, t.s};  // each after its separator in "--T::"
  bool plain = t.y >= 0 && t.y <= 9999;
  for (int v : two) plain = plain && v >= 0 && v <= 99;
  if (!plain) {
    // Fields outside the fixed widths take this slower path. Six ints of at most 11 characters
    // plus 22 fixed ones make 88, so the text fits and len is the true length.
    char head[96];
    const int len = std::snprintf(head, sizeof head, "{\"TIMESTAMP\":\"%.04d-%.02d-%.02dT%.02d:%.02d:%.02dZ\",", t.y,
                                  t.m, t.d, t.h, t.mi, t.s);
    out.append(head, static_cast<size_t>(len));
    return;
  }
  out += "{\"TIMESTAMP\":\"";
  AppendDigits(out, t.y, 4);
  for (int k = 0; k < 5; ++k) {
    // Indexes the literal, so each field gets the separator standing before it: '-' for month and
    // day, 'T' for the hour, ':' for the rest.
    out += "--T::"[k];
    AppendDigits(out, two[k], 2);
  }
  out += "Z\",";
}

}  // namespace

void ComposeJson(TMQTTGroup& gr, const std::vector<char>& sel, const TLocalTime& t, std::string& stamp,
                 std::string& body) {
  body.clear();
  AppendJsonItems(gr, sel, t, stamp, body, false);
}

void ComposeMessage(TMQTTClientType kind, const TLocalTime& t, const std::string& body, std::string& msg) {
  switch (kind) {
    case tyPublish:
      msg.clear();
      AppendTimestampHead(msg, t);
      msg += body;
      msg += '}';
      break;
    case tyPublishIIJ:
      msg.assign(1, '[');
      msg += body;
      msg += ']';
      break;
    default:
      // A Python group in a run without a script; with one, a Python thread composes it.
      msg = "python not ready";
      break;
  }
}

bool KeysNeedNoEscape(const TMQTTGroup& gr) {
  for (const auto& it : gr.Items)
    for (const char ch : it->fMQTTTag) {
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
      // would count as control characters.
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == '"' || c == '\\') return false;
    }
  return true;
}

bool ComposeJsonMessage(TMQTTGroup& gr, const std::vector<char>& sel, const TLocalTime& t, std::string& stamp,
                        std::string& msg, bool plainKeys) {
  msg.clear();
  const bool iij = gr.fMQTTType == tyPublishIIJ;
  if (iij) msg += '[';
  else AppendTimestampHead(msg, t);
  // The timestamp head already ends in a comma, so an object without items could not be closed
  // properly; the caller must drop msg on false.
  if (AppendJsonItems(gr, sel, t, stamp, msg, plainKeys) == 0) return false;
  msg += iij ? ']' : '}';
  return true;
}

size_t ComposePython(const TMQTTGroup& gr, const std::vector<char>& sel, std::vector<TPyValueAt>& out) {
  // The change references stay as the run start set them: a Python group keeps firing on change.
  // The texts went to the Python side once at the run's start; only the values go with each call.
  size_t n = 0;
  for (size_t i = 0; i < gr.Items.size(); ++i) {
    if (!sel[i]) continue;
    const TMQTTItem& it = *gr.Items[i];
    // out grows but never shrinks, so elements past the returned count may be left from an earlier
    // call and must not be read.
    if (out.size() <= n) out.resize(n + 1);
    TPyValueAt& p = out[n++];
    p.item = static_cast<std::uint32_t>(i);
    const TKSData1* v = it.fpKS;
    p.bound = v != nullptr;
    if (v && v->fType == tyDouble) SetPyNumber(p.value, v->fDbl);
    else if (v && v->fType == tyString) p.value = v->fStr;
    else p.value = std::monostate();
  }
  return n;
}
