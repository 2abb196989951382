/*
 * Translates a configured broker into the settings of one MQTT connection, with separate rules for
 * plain MQTT, AWS and Azure. BrokerLinkConfig writes only the fields its broker kind uses; the
 * others keep what cfg held on entry.
 */
#include "runtime/LinkConfig.h"

#include <cstdlib>

#include "runtime/AzureSas.h"
#include "runtime/TlsCheck.h"

int CloudPort(TMQTTBrokerType kind) {
  const char* v = std::getenv(kind == brkAzure ? "VELMORA_AZURE_PORT" : "VELMORA_AWS_PORT");
  if (v && *v) {
    // atoi gives 0 for text that is not a number, so "abc" falls back to 8883, as does an
    // out-of-range 70000.
    int p = std::atoi(v);
    if (p > 0 && p < 65536) return p;
  }
  return 8883;
}

// The reference points into b, so it is valid only as long as b lives and its endpoint is not
// replaced.
const std::string& BrokerEndpoint(const TBroker& b) {
  switch (b.fBrokerType) {
    case brkAWS: return b.fAwsEndPoint;
    case brkAzure: return b.fAzureEndPoint;
    default: return b.fMQTTEndPoint;
  }
}

bool BrokerLinkConfig(const TBroker& b, std::int64_t unixNow, TMqttLinkConfig& cfg, std::string& error) {
  auto trust = [&cfg] {
    TTrustStore t = DefaultTrustStore();
    cfg.caFile = t.file;
    cfg.caPath = t.dir;
  };
  switch (b.fBrokerType) {
    case brkMQTT:
      cfg.host = b.fMQTTEndPoint;
      cfg.port = b.fMQTTport;
      cfg.clientId = b.fMQTTClientID.empty() ? GenerateClientId() : b.fMQTTClientID;
      cfg.cleanSession = true;
      // The user name alone decides; a password without one does not turn credentials on.
      cfg.credentials = !b.fMQTTUser.empty();
      cfg.user = b.fMQTTUser;
      cfg.pass = b.fMQTTPass;
      cfg.tls = b.fMQTTUseTLS;
      if (cfg.tls) {
        trust();
        cfg.certFile = b.fMQTTCert;
        cfg.keyFile = b.fMQTTKey;
      }
      return true;
    case brkAWS:
      cfg.host = b.fAwsEndPoint;
      cfg.port = CloudPort(brkAWS);
      cfg.clientId = b.fAWSClientID.empty() ? GenerateClientId() : b.fAWSClientID;
      // A persistent session is found again by its client id, so it is asked for only when the id
      // is configured; a generated id starts clean.
      cfg.cleanSession = b.fAWSClientID.empty();
      cfg.tls = true;
      cfg.tlsVersion = "tlsv1.2";
      trust();
      cfg.certFile = b.fAWSCert;
      cfg.keyFile = b.fAWSKey;
      return true;
    case brkAzure:
      cfg.host = b.fAzureEndPoint;
      cfg.port = CloudPort(brkAzure);
      cfg.clientId = b.fAzureDeviceID;
      cfg.cleanSession = true;
      cfg.credentials = true;
      cfg.user = AzureUserName(b.fAzureEndPoint, b.fAzureDeviceID);
      cfg.tls = true;
      cfg.tlsVersion = "tlsv1.2";
      trust();
      // A fresh token at every connect, so a hub that drops us at expiry lets us back in. Last:
      // when the key is refused, everything else is already filled in.
      cfg.pass = AzureSasToken(b.fAzureEndPoint, b.fAzureDeviceID, b.fAzureSas, unixNow);
      return true;
    default:
      error = "Unknown broker type " + std::to_string(static_cast<int>(b.fBrokerType));
      return false;
  }
}
