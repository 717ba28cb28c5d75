#include "GuardDomain/Status/DesktopStatus.hpp"

namespace tovek {

std::string_view title(DesktopStatus status) noexcept {
    switch (status) {
        case DesktopStatus::disconnected:
            return "未连接";
        case DesktopStatus::preparing:
            return "准备中";
        case DesktopStatus::connecting:
            return "连接中";
        case DesktopStatus::connected:
            return "已连接";
        case DesktopStatus::recovering:
            return "正在重连";
        case DesktopStatus::disconnecting:
            return "正在断开";
        case DesktopStatus::failed:
            return "连接异常";
    }
    return "未连接";
}

DesktopStatus resolveDesktopStatus(TunnelPhase phase, RuntimePhase runtime) noexcept {
    switch (phase) {
        case TunnelPhase::disconnected:
            return DesktopStatus::disconnected;
        case TunnelPhase::preparing:
            return DesktopStatus::preparing;
        case TunnelPhase::disconnecting:
            return DesktopStatus::disconnecting;
        case TunnelPhase::failed:
            return DesktopStatus::failed;
        case TunnelPhase::connecting:
            return runtime == RuntimePhase::recovering ? DesktopStatus::recovering : DesktopStatus::connecting;
        case TunnelPhase::connected:
            if (runtime == RuntimePhase::connected) return DesktopStatus::connected;
            if (runtime == RuntimePhase::recovering) return DesktopStatus::recovering;
            return DesktopStatus::connecting;
    }
    return DesktopStatus::disconnected;
}

}  // namespace tovek
