// publisher_key.h: the registry key of the publisher certificate in the
// trusted-publisher store, as the tests look for it.
#pragma once

#include <string>

#include "common/registry/winreg_key.h"
#include "installer/tasks/publisher_certificate.h"

inline const std::u16string publisher_certificate_key =
    u"Software\\Microsoft\\SystemCertificates\\TrustedPublisher\\Certificates\\" + std::u16string(setup::publisher_thumbprint);

inline bool hklm_key_exists(const std::u16string& path)
{
    cl::winreg_key key;
    return cl::winreg_open(key, path.c_str(), win::hkey_local_machine, win::key_read);
}
