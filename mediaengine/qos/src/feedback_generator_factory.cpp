#include "feedback_generator.h"

namespace qqos {

IQoSFeedbackGenerator* CreateFeedbackGeneratorEx(const QoSGroupKey& /*key*/, bool /*udp*/, uint32_t periodMs)
{
    return new CFeedbackGenerator(periodMs);
}

void DestroyFeedbackGeneratorEx(IQoSFeedbackGenerator* generator)
{
    delete static_cast<CFeedbackGenerator*>(generator);
}

} // namespace qqos
