#pragma once

#include <memory>

namespace ferrow {

class TformMain;
class TformAbout;
class TdmActionBasewright;

// Creates the tool's objects in their fixed order (main window, About window, commands), each
// reachable through its global instance from then on, and destroys them in reverse order.
class Startup {
public:
    Startup();
    ~Startup();
    Startup(const Startup&) = delete;
    Startup& operator=(const Startup&) = delete;

private:
    std::unique_ptr<TformMain> m_main;
    std::unique_ptr<TformAbout> m_about;
    std::unique_ptr<TdmActionBasewright> m_actions;
};

} // namespace ferrow
