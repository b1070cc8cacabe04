// The codecs shared by the files that compile the update tree's readers and
// writers (update*.cpp); include it only there.
#pragma once

#include "local/project_daemon/src/state/update.h"
#include "local/project_daemon/src/state/tagged_union.h"

namespace zarp::json {

// Each file's change is one tagged union of the same shape; its codec is
// compiled in the file named beside its declaration in update.h.
template <class T>
using DataResourceCodec = TaggedUnionCodec<update::DataResource<T>>;

}  // namespace zarp::json
