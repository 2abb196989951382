#pragma once
// One broker session: the MQTT client of the broker's kind, the send queue and the log rows.
// Lives on the main thread; the client's network thread only posts events to it.
#include <QObject>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "config/KSCludLdConst.h"

// Log callback: sender, status word, broker caption, topic, body or error text.
using TLogNotify = std::function<void(void* sender, const std::string& s1, const std::string& sbrk,
                                      const std::string& stop, const std::string& sbody)>;

class TCommBroker : public QObject {
  Q_OBJECT
 public:
  // Write-back (subscription map and message handler) is the run engine's; it installs these before Open.
  using TSubsBuilder = std::function<void(TCommBroker& session)>;
  using TMessageHandler = std::function<void(TCommBroker& session, const std::string& topic, const std::string& text)>;

  TCommBroker();
  ~TCommBroker() override;

  void SetWriteBack(TSubsBuilder build, TMessageHandler onMessage);
  // Throws std::runtime_error for an Azure broker whose shared access key is empty.
  void Open(bool bOff, TBroker* br, TLogNotify aLog);
  void DoPublish(const std::string& topic, const std::string& body);
  void DoSendQue();
  void Close();

  TBroker* fBroker = nullptr;
  bool fbConnected = false;
  TLogNotify fLog;

  // Logs one row with this session as sender and the broker's caption.
  void Log(const std::string& s1, const std::string& stop, const std::string& sbody);

  size_t QueueSize() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> d;
};
