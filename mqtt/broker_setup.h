// SPDX-License-Identifier: MIT
#pragma once
// tervalo-mqtt's broker as its options give it: the client's settings and credentials, the
// discovery configs, and --remove-discovery (broker_setup.cpp). The program's own, not part of
// tervalo_mqttbridge.

#include "bridge.h"
#include "bridge_options.h"
#include "mqtt_client.h"
#include "relay_rules.h"
#include "topics.h"

#include <QString>

#include <optional>

class QCoreApplication;

namespace tervalo::mqtt {

std::optional<MqttClient::Settings> clientSettings(const Options &options, int port,
                                                   const Log &log);
Discovery discoveryFor(const Options &options, const QString &base,
                       const keeper::RelayRules &rules = {});
int removeDiscovery(const Options &options, int port, const Log &log, QCoreApplication &app);

} // namespace tervalo::mqtt
