#pragma once

#include <QString>

namespace Paths {
// "~" and "~user" at the start of a path as the shell reads them; an unknown user stays as
// written.
QString expandTilde(const QString& path);
} // namespace Paths
