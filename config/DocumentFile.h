#pragma once
// The document as a file: reading it whole, writing it so that no failure leaves half a document,
// and the checks a run makes of it. Errors come back as texts for the caller to show; nothing here
// prints. Texts name no path: the caller puts the file name in front ("plant.json: line 3, ...").
#include <string>
#include <string_view>
#include <vector>

#include "config/KSCludLdConst.h"

// Reads the document at path. The text is loaded into a new configuration first, and only a
// complete one replaces the content of into (the object itself stays: others point into it), so
// a file that cannot be read or parsed changes nothing. err: "cannot read the document: <reason>"
// or the reader's "line L, column C: <what, naming the key>". bytes, when given, gets the file's
// text (for placing the problems of CheckDocument).
bool ReadDocumentFile(const std::string& path, TBrokers& into, std::string& err, std::string* bytes = nullptr);

// The document's bytes as they are written. False when a credential cannot be protected (no
// usable key); err says why. Never throws for that.
bool DocumentBytes(const TBrokers& b, std::string& out, std::string& err);

// Writes the document through a temporary file in the same folder, flushed to disk and renamed
// over the target, so a crash or a full disk never leaves half a document. An existing file keeps
// its permissions, and its owner and group where this process may set them (root always; else the
// group when the writer belongs to it); a symbolic link keeps pointing at the file it named. err: "cannot write the
// document: <reason>"; the file is then as it was.
bool WriteDocumentFile(const std::string& path, const TBrokers& b, std::string& err);
// The same for any bytes. err: "<reason>" alone.
bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string& err);

// The broker's kind has no endpoint set (fMQTTEndPoint, fAwsEndPoint or fAzureEndPoint).
bool EndpointMissing(const TBroker& br);
// The member that holds the endpoint of the broker's kind ("MQTTEndPoint", ...); empty for a kind
// this program does not know.
std::string_view EndpointKey(const TBroker& br);

// One thing wrong with a document that loaded, and where it is in the tree (-1: not that deep).
struct TDocProblem {
  std::string text;    // as the window says it: "Broker1 endpint not set"
  std::string detail;  // what to look at, for a reader of the file: "MQTTEndPoint is empty"
  int broker = -1, group = -1, item = -1;
  std::string key;   // the member the problem is about; empty: the object as a whole
};

// What a run would refuse, in document order: every broker without the endpoint of its kind.
std::vector<TDocProblem> CheckDocument(const TBrokers& doc);

// Where the problem is in the document's text: "line L" of its member (the object's first line
// when the member is absent); empty when the text does not hold it.
std::string ProblemPlace(std::string_view bytes, const TDocProblem& p);
