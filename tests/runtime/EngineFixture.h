/*
 * Builds the configuration an engine test runs on and drives the engine scan by scan, with no real
 * server, broker or wall clock. A test adds brokers, groups and items first, then calls Start,
 * feeds values through the fake server's change callback and calls ScanAt. The engine's log rows
 * collect in one list, from which Sent takes the published bodies. Values are addressed by tag
 * position, so they can be set only after Start has bound the tags.
 */
#pragma once
// A run engine over a small configuration, the fake tag server, a fake clock and offline broker
// sessions, whose "Fake Send" rows are the messages the engine published.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeTagServer.h"
#include "config/KSCludLdConst.h"
#include "runtime/TRunEngine.h"

class EngineTest : public ::testing::Test {
 protected:
  // Has to come before the first AddItem, which registers tags in the fake server that Install
  // empties.
  void SetUp() override { fake::Install(); }
  void TearDown() override {
    // The engine goes first: ending a run still calls the tag server through the function pointers
    // that Uninstall clears.
    engine.reset();
    fake::Uninstall();
  }

  // The list holds pointers, so the returned reference stays good when more brokers are added.
  TBroker& AddBroker(const std::string& caption = "B1") {
    auto br = std::make_unique<TBroker>();
    br->fCaption = caption;
    br->fMQTTEndPoint = "127.0.0.1";
    brokers.Brokers.push_back(std::move(br));
    return *brokers.Brokers.back();
  }
  TMQTTGroup& AddGroup(TBroker& br, TMQTTClientType kind, TMQTTTrigerType trig, int interval = 0,
                       const std::string& topic = "t") {
    auto gr = std::make_unique<TMQTTGroup>();
    gr->fCaption = "G" + std::to_string(br.Groups.size() + 1);
    gr->fTopic = topic;
    gr->fMQTTType = kind;
    gr->fTriger = trig;
    gr->fInterval = interval;
    br.Groups.push_back(std::move(gr));
    return *br.Groups.back();
  }
  // A tag named tag is known to the fake server with the next free id (kata 5 makes a text tag).
  TMQTTItem& AddItem(TMQTTGroup& gr, const std::string& key, const std::string& tag, const std::string& etc = "",
                     std::int32_t kata = 0) {
    auto it = std::make_unique<TMQTTItem>();
    it->fCaption = key + "-cap";
    it->fDesc = key + "-desc";
    it->fMQTTTag = key;
    it->fKSTAG = tag;
    it->fETC = etc;
    // Names are compared byte for byte here, so "Alpha" and "ALPHA" get two ids, while a second
    // item on the same name keeps the first id.
    if (!tag.empty() && !fake::Server().tags.count(tag)) fake::Server().tags[tag] = {nextId++, kata};
    gr.Items.push_back(std::move(it));
    return *gr.Items.back();
  }

  void Start(const std::string& path = "", bool offline = true) {
    engine = std::make_unique<TRunEngine>(brokers);
    engine->fbOffline = offline;
    engine->SetClock(&clock);
    engine->SetScanInterval(std::chrono::milliseconds(0));
    engine->SetLog([this](void*, const std::string& s1, const std::string& sbrk, const std::string& stop,
                          const std::string& sbody) { rows.push_back({s1, sbrk, stop, sbody}); });
    engine->Connect(path);
    fake::Settle(*engine);
  }

  // Bodies published since the last call.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& r : rows)
      if (r.s1 == "Fake Send") out.push_back(r.sbody);
    // Drops the other rows as well; a test that wants the error rows must look at them before
    // calling this.
    rows.clear();
    return out;
  }

  void ScanAt(int h, int mi, int s) {
    // Moves the time of day only; the date and unixTime stay as they were.
    clock.At(h, mi, s);
    engine->DoProc(false);
    fake::Settle(*engine);
  }
  int Pos(const std::string& tag) const { return engine->Tags().Find(tag); }
  void SetNum(const std::string& tag, double v) { fake::TChange().Num(Pos(tag), v).Send(); }
  void SetText(const std::string& tag, const std::string& v) { fake::TChange().Text(Pos(tag), v).Send(); }

  TBrokers brokers;
  fake::TClockFake clock;
  std::vector<fake::TRow> rows;
  // Declared after brokers, clock and rows, which it uses, so it is destroyed before them.
  std::unique_ptr<TRunEngine> engine;
  std::int32_t nextId = 0x100;
};
