// SPDX-License-Identifier: MIT
#pragma once
// The bridge's command line in the in-process tests: a configuration file of the test's own given
// with --config, and why a command line that should have been taken was refused.

#include "bridge_options.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <variant>

// Adds `config`, when there is one, to `args` as a file given with --config, made in `dir`
// (c.conf).
inline bool giveConfig(QStringList &args, const QByteArray &config, const QTemporaryDir &dir)
{
    if (config.isEmpty())
        return true;
    QFile file(dir.filePath(QStringLiteral("c.conf")));
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
        return false;
    args << QStringLiteral("--config") << file.fileName();
    return true;
}

// Why `parsed` is no set of options (its usage error's message); empty when it is one.
inline QByteArray
refusal(const std::variant<tervalo::mqtt::Options, tervalo::mqtt::UsageError> &parsed)
{
    const auto *error = std::get_if<tervalo::mqtt::UsageError>(&parsed);
    return error ? error->message.toLocal8Bit() : QByteArray();
}
