#include "apps/velmora/RunCheck.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "apps/velmora/ExitCode.h"
#include "config/DocumentFile.h"
#include "config/KSCludLdConst.h"
#include "runtime/TagList.h"
#include "tagserver/KestaApiD.h"

namespace {

// Items whose tag the tag server does not know; false with why when it could not be asked.
bool UnknownTags(const TBrokers& doc, std::vector<TDocProblem>& out, std::string& why) {
  // Once per distinct tag, with the run's own tag list (case-blind, as a run binds).
  TTagList tags;
  tags.Build(doc);
  if (tags.empty()) return true;
  std::vector<std::pair<std::string, std::int32_t>> names;
  names.reserve(tags.size());
  for (size_t i = 0; i < tags.size(); ++i) names.emplace_back(tags[i], -1);
  if (!LoadKestaApi(&why)) {
    why = "the tag server library is not available: " + why;
    return false;
  }
  if (!ResolveTagIds(names)) {
    why = "the tag server could not be reached";
    return false;
  }
  for (size_t b = 0; b < doc.Brokers.size(); ++b) {
    const TBroker& br = *doc.Brokers[b];
    for (size_t g = 0; g < br.Groups.size(); ++g) {
      const TMQTTGroup& gr = *br.Groups[g];
      for (size_t i = 0; i < gr.Items.size(); ++i) {
        const TMQTTItem& it = *gr.Items[i];
        if (it.fKSTAG.empty() || names[static_cast<size_t>(tags.Find(it.fKSTAG))].second != -1) continue;
        out.push_back({br.fCaption + " / " + gr.fCaption + " / " + it.fCaption + ": tag \"" + it.fKSTAG +
                           "\" is not known to the tag server",
                       "", static_cast<int>(b), static_cast<int>(g), static_cast<int>(i), "KSTag"});
      }
    }
  }
  return true;
}

}  // namespace

int CheckRun(const TBrokers& doc, const std::string& path, const std::string& bytes, bool sayOk) {
  std::vector<TDocProblem> problems = CheckDocument(doc);
  std::string why;
  const bool tagsChecked = UnknownTags(doc, problems, why);
  // In the order of the document: a broker's own problems before those of its items.
  std::stable_sort(problems.begin(), problems.end(), [](const TDocProblem& a, const TDocProblem& b) {
    return std::make_pair(a.broker, std::make_pair(a.group, a.item)) <
           std::make_pair(b.broker, std::make_pair(b.group, b.item));
  });
  for (const TDocProblem& p : problems) {
    std::string line = "velmora: " + path + ": ";
    const std::string place = ProblemPlace(bytes, p);
    if (!place.empty()) line += place + ": ";
    line += p.text;
    if (!p.detail.empty()) line += " (" + p.detail + ")";
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (!problems.empty()) {
    if (!tagsChecked) std::fprintf(stderr, "velmora: the tags were not checked: %s\n", why.c_str());
    return ecProblem;
  }
  if (!tagsChecked) {
    // Not "ok": the document is fine, but nobody has seen its tags. A code of its own lets a
    // script tell this from both success and a faulty document.
    std::fprintf(stdout, "document ok; tags not checked: %s\n", why.c_str());
    return ecTagsNotChecked;
  }
  if (sayOk) std::fputs("ok\n", stdout);
  return ecOk;
}
