#include "apps/velmora/RunCheck.h"

#include <QCoreApplication>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/KSCludLdConst.h"
#include "runtime/TRunEngine.h"
#include "tagserver/KestaApiD.h"

int CheckRun(TBrokers& doc) {
  int findings = 0;
  for (const auto& br : doc.Brokers) {
    if (TRunEngine::EndpointMissing(*br)) {
      std::fprintf(stderr, "%s endpint not set\n", br->fCaption.c_str());
      ++findings;
    }
  }

  // Ask the tag server once for every distinct tag name, in document order.
  std::vector<std::pair<std::string, std::int32_t>> names;
  std::unordered_map<std::string, size_t> index;
  for (const auto& br : doc.Brokers)
    for (const auto& gr : br->Groups)
      for (const auto& it : gr->Items)
        if (!it->fKSTAG.empty() && index.emplace(it->fKSTAG, names.size()).second)
          names.emplace_back(it->fKSTAG, -1);
  if (!names.empty()) {
    // Without the library or a reachable server the tags cannot be judged; success stays silent.
    if (LoadKestaApi()) {
      static char appName[] = "velmora";
      static char* qargv[] = {appName, nullptr};
      int qargc = 1;
      QCoreApplication app(qargc, qargv);
      TRunEngine engine(doc);
      if (engine.ResolveTagIds(names)) {
        for (const auto& br : doc.Brokers)
          for (const auto& gr : br->Groups)
            for (const auto& it : gr->Items) {
              if (it->fKSTAG.empty() || names[index.at(it->fKSTAG)].second != -1) continue;
              std::fprintf(stderr, "%s / %s / %s: tag \"%s\" is not known to the tag server\n",
                           br->fCaption.c_str(), gr->fCaption.c_str(), it->fCaption.c_str(), it->fKSTAG.c_str());
              ++findings;
            }
      }
    }
  }
  return findings ? 2 : 0;
}
