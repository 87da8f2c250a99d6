#pragma once
// Owning pointers for the objects of C libraries and of the system: each
// gives its object back with the library's own call when it goes out of
// scope, also on the early returns of a failed step. A user names one alias
// per object type where it is used, e.g.
//   using Archive = Owned<archive, archive_read_free>;
// Header-only and in namespace gl, so that the platform layer (below core)
// and every module above it share this one template.
#include <memory>

namespace gl {

// Calls `Free` on a pointer that is not null (std::unique_ptr never passes
// it a null one).
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace gl
