/*
 * Covers positions 42 to 54; with 55 commands the fourteenth element stays nullptr.
 */
#include "desktop/app/src/commands/adapter.h"

namespace zarp::desktop::commands::adapters {

const Slice kSlice3 = slice_adapters<3 * kSliceSize>();
void set_unbuilt_3(HandlerTable& table) { set_unbuilt<3 * kSliceSize>(table); }

}  // namespace zarp::desktop::commands::adapters
