#include "apps/velmora/RunCheck.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "config/DocumentFile.h"
#include "config/KSCludLdConst.h"
#include "runtime/TagList.h"
#include "tagserver/KestaApiD.h"

int CheckRun(TBrokers& doc) {
  int findings = 0;
  for (const TDocProblem& p : CheckDocument(doc)) {
    std::fprintf(stderr, "%s\n", p.text.c_str());
    ++findings;
  }

  // Ask the tag server once per distinct tag, with the run's own tag list (case-blind, as a run binds).
  TTagList tags;
  tags.Build(doc);
  std::vector<std::pair<std::string, std::int32_t>> names;
  names.reserve(tags.size());
  for (size_t i = 0; i < tags.size(); ++i) names.emplace_back(tags[i], -1);
  if (!names.empty()) {
    // Without the library or a reachable server the tags cannot be judged; success stays silent.
    if (LoadKestaApi()) {
      if (ResolveTagIds(names)) {
        for (const auto& br : doc.Brokers)
          for (const auto& gr : br->Groups)
            for (const auto& it : gr->Items) {
              if (it->fKSTAG.empty() || names[static_cast<size_t>(tags.Find(it->fKSTAG))].second != -1) continue;
              std::fprintf(stderr, "%s / %s / %s: tag \"%s\" is not known to the tag server\n",
                           br->fCaption.c_str(), gr->fCaption.c_str(), it->fCaption.c_str(), it->fKSTAG.c_str());
              ++findings;
            }
      }
    }
  }
  return findings ? 2 : 0;
}
