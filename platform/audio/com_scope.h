#pragma once
// The per-thread component-platform start-up that every sound thread makes
// before its first audio call, and undoes when it ends. Here it does nothing
// but can be made to fail with the fault point "com.init.fail".
namespace qvplat {

class ComScope {
public:
    ComScope();
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = true;
};

}  // namespace qvplat
