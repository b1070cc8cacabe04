// The codecs shared by the files that compile the update tree's readers and
// writers (update*.cpp); include it only there.
#pragma once

#include "local/project_daemon/src/event/update.h"
#include "local/project_daemon/src/state/tagged_union.h"

namespace zarp::json {

template <class T>
struct Codec<update::DataResource<T>> : TaggedUnionCodec<update::DataResource<T>> {};

}  // namespace zarp::json
