/*
 * Maps a controller type number to a new controller and deletes it again, so that allocation and
 * release stay together in one place.
 */
#include "resilience/audio_hybrid_fec_ctrl.h"
#include "resilience/dynamic_fec_ctrl.h"
#include "resilience/fec_ctrl.h"
#include "resilience/hybrid_fec_ctrl.h"

namespace rova {

IRovaFecCtrl* CreateRovaFecCtrl(uint32_t type)
{
    ROVA_LOG(Info, "CreateRovaFecCtrl: type: " << type);
    switch (type) {
    case FEC_CTRL_NONE: return new CNoFecCtrl();
    case FEC_CTRL_STATIC: return new CStaticFecCtrl();
    case FEC_CTRL_DYNAMIC: return new CDynamicFecCtrl();
    case FEC_CTRL_AUDIO_HYBRID: return new CAudioHybridFecCtrl();
    case FEC_CTRL_HYBRID: return new HybridFecCtrl();
    default: break;
    }
    ROVA_LOG(Error, "CreateRovaFecCtrl: Unknown type: " << type);
    return nullptr;
}

void DestroyRovaFecCtrl(IRovaFecCtrl* controller)
{
    // Deletes through the interface's virtual destructor, so the concrete controller is fully
    // destroyed; null does nothing.
    delete controller;
}

} // namespace rova
