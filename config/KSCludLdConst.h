#pragma once
// The configuration model: brokers own groups, groups own items. Run-time fields
// (fcBroker, fTick0, fpKS, the change references) are never stored in the document.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TCommBroker;

// Stored as one byte; a document may hold any value 0..255, so every switch over these needs a default.
enum TMQTTBrokerType : std::uint8_t { brkMQTT = 0, brkAWS = 1, brkAzure = 2 };
enum TMQTTClientType : std::uint8_t {
  tyPublish = 0,
  tySubscrib = 1,
  tyPublishIIJ = 2,
  tyPublishPy1 = 3,
  tyPublishPy2,
  tyPublishPy3,
  tyPublishPy4,
  tyPublishPy5,
  tyPublishPy6,
  tyPublishPy7,
  tyPublishPy8 = 10
};
enum TMQTTTrigerType : std::uint8_t {
  trSec = 0,
  trMin,
  trHour,
  trChangeC,
  trChangeAll,
  trFirstC,
  trFirst1,
  trFirst0 = 7
};
enum TValueType : std::uint8_t { tyNone = 0, tyNULL, tyBoolean, tyInt, tyDouble, tyString };

// Numbers above this (or NaN) count as no valid number.
inline constexpr double kInvalidNumber = 1e200;

struct TKSData1 {
  std::int32_t fKata = 0;
  std::int32_t fid = 0;
  double fDbl = 0;
  std::string fStr;
  TValueType fType = tyNone;
  std::int32_t fLen = 0;  // the value's size as the tag server reported it (1: a byte, 0 to 255)
};
using PKSData1 = TKSData1*;
using TKSDatas = std::vector<TKSData1>;

class TMQTTItem {
 public:
  std::string fCaption;
  std::string fDesc;
  std::string fMQTTTag;
  std::string fKSTAG;
  std::string fETC;
  // run time only; the item's change reference is kept by its group
  PKSData1 fpKS = nullptr;
};

class TMQTTGroup {
 public:
  std::string fCaption;
  std::string fDesc;
  TMQTTClientType fMQTTType = tyPublish;
  std::string fTopic;
  TMQTTTrigerType fTriger = trSec;
  std::int32_t fInterval = 0;
  bool fEnableTag = false;
  bool fbUploadFirst = false;
  std::vector<std::unique_ptr<TMQTTItem>> Items;
  // run time only
  std::int32_t fTick0 = 0;

  bool IsChange(int id) const;
  bool IsTrue(int id) const;
  // Number in the general format, text between double quotes (escaped for JSON when
  // bNone is false, as a Python literal when true), else "None"/"nil".
  std::string GetStr(int id, bool bNone) const;
  std::string GetEtc(int id) const;

  // The change references (run time only): each item's value when it was last sent, or as read at
  // the run start. Kept only where the trigger compares with them (every item of a change group,
  // the first item of a first-item group); a text only where it is not empty.
  void ResetChangeRefs();  // the run start: every reference 0 and ""
  void ReleaseChangeRefs();
  void SetChangeRef(size_t id, double dbl, const std::string& str) {
    if (id >= fDbl0.size()) return;
    fDbl0[id] = dbl;
    if (!str.empty() || !fStr0.empty()) SetChangeText(id, str);
  }
  double ChangeRefNumber(size_t id) const { return id < fDbl0.size() ? fDbl0[id] : 0; }
  const std::string& ChangeRefText(size_t id) const;

 private:
  const TKSData1* Bound(int id) const;
  void SetChangeText(size_t id, const std::string& str);

  std::vector<double> fDbl0;
  std::vector<std::pair<std::uint32_t, std::string>> fStr0;  // ascending by item
};

class TBroker {
 public:
  std::string fCaption;
  TMQTTBrokerType fBrokerType = brkMQTT;
  std::string fMQTTEndPoint;
  std::int32_t fMQTTport = 1883;
  bool fMQTTUseTLS = false;
  std::string fMQTTClientID;
  std::string fMQTTCert;
  std::string fMQTTKey;
  std::string fMQTTUser;
  std::string fMQTTPass;
  std::string fAwsEndPoint;
  std::string fAWSClientID;
  std::string fAWSCert;
  std::string fAWSKey;
  std::string fAzureEndPoint;
  std::string fAzureDeviceID;
  std::string fAzureSas;
  std::vector<std::unique_ptr<TMQTTGroup>> Groups;
  // run time only, not owned
  TCommBroker* fcBroker = nullptr;

  void Clear() { Groups.clear(); }
};

class TBrokers {
 public:
  std::vector<std::unique_ptr<TBroker>> Brokers;

  void Clear() { Brokers.clear(); }
  void DoInit();
  // The whole document as UTF-8 bytes (the memory stream): size set to 0, then written.
  void SaveToStream(std::string& str) const;
  // Replaces the content by the document in str; on any error throws TDocumentError
  // (config/Document.h) and leaves no brokers.
  void LoadFromStream(std::string_view str);
};
