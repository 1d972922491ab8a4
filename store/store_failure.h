// SPDX-License-Identifier: MIT
// Private to the store: the failure every kind of store gives when it cannot be saved.
#pragma once

#include "runtime_error.h"

#include <QString>

namespace tervalo::store {

inline RuntimeError notSaved(const QString &path, const QString &why)
{
    return RuntimeError{errc::StoreNotWritable,
                        ("Settings cannot be saved: " + path + " " + why +
                         ". Tervalo goes on working, but will not remember the port.")
                            .toStdString()};
}

} // namespace tervalo::store
