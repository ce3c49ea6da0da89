// Root opens any file whatever its mode. To see "permission denied" as a
// user does, a test lays the override down for a while and takes it up again
// after; for anyone else it changes nothing.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace test_support {

class without_file_override {
public:
    without_file_override()
    {
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_ok = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~without_file_override()
    {
        if (m_ok)
            syscall(SYS_capset, &m_header, m_saved);
    }
    without_file_override(const without_file_override &) = delete;
    without_file_override &operator=(const without_file_override &) = delete;

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_ok = false;
};

}  // namespace test_support
