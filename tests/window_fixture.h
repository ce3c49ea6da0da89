// The window as the program opens it: the settings saved in dir as
// pavlune.ini, then loaded, and the window shown.
#pragma once

#include "settings/settings_file.h"
#include "ui/form1.h"

#include <memory>

namespace test_support {

inline std::unique_ptr<pavlune::Form1> open_window(const pavlune::config_record &config, const QDir &dir,
                                                   const pavlune::clock_source &clock)
{
    if (!pavlune::write_settings(dir, config).isEmpty())
        return nullptr;
    auto w = std::make_unique<pavlune::Form1>(clock, dir);
    if (!w->Form_Load().isEmpty())
        return nullptr;
    w->show();
    return w;
}

}  // namespace test_support
