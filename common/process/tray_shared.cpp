#include "common/process/tray_shared.h"

namespace qv {

std::mutex& tray_main_lock() {
    static std::mutex lock;
    return lock;
}

std::string& selected_cloud_pair_id() {
    static std::string id;
    return id;
}

}  // namespace qv
