/*
 * Compiles the second slice: element 0 here is table position 14, element 13 position 27.
 */
#include "desktop/app/src/commands/adapter.h"

namespace zarp::desktop::commands::adapters {

const Slice kSlice1 = slice_adapters<1 * kSliceSize>();
void set_unbuilt_1(HandlerTable& table) { set_unbuilt<1 * kSliceSize>(table); }

}  // namespace zarp::desktop::commands::adapters
