#pragma once
// What a connection to one broker is made of (host, port, client id, credentials, TLS files), as a
// run makes it: the broker sessions and the connection check both build their connections here.
#include <cstdint>
#include <string>

#include "config/KSCludLdConst.h"
#include "runtime/MqttLink.h"

// AWS IoT and Azure IoT Hub listen on 8883; VELMORA_AWS_PORT / VELMORA_AZURE_PORT move them so
// that a local broker can stand in for the cloud endpoint.
int CloudPort(TMQTTBrokerType kind);

// The connection settings of b at unixNow (the Azure token is made for that moment). Returns
// false with error set for an unknown broker type; throws std::runtime_error for an Azure key
// that is not Base64.
bool BrokerLinkConfig(const TBroker& b, std::int64_t unixNow, TMqttLinkConfig& cfg, std::string& error);

// The endpoint of b by its kind.
const std::string& BrokerEndpoint(const TBroker& b);
