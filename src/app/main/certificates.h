#pragma once

#include <QCoroTask>

namespace zelvo {

// Adds the packaged "assets/isrgrootx1.pem" to the trusted certificates of the process's default
// TLS configuration. Throws AppError when the file is missing or holds no valid certificate.
QCoro::Task<void> setupCertificates();

} // namespace zelvo
