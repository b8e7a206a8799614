#pragma once

// Test support for the program's own window under Xvfb: what a person does in the page, through the
// page's own controls, and one run of the program on a data folder of the test's.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "app/window/gtk_shell.hpp"
#include "app/program/run.hpp"
#include "testing/gui.hpp"

namespace tavlen::app::gui_page {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Generous: the window runs under sanitizers on a shared machine.
inline constexpr auto kPatience = 60s;

// Elements are found by a selector and, where given, their exact text.
class Page {
  public:
    explicit Page(WebKitWebView* view) : view_(view) {}

    json eval(const std::string& body) const {
        return testing::gui::page_call(view_,
                                       "const find = (sel, text) => [...document.querySelectorAll(sel)]"
                                       ".find(e => text === null || e.textContent.trim() === text) ?? null;" +
                                           body);
    }

    // Waits until the script expression holds.
    bool wait_for(const std::string& condition) const {
        return testing::gui::wait_until([&] { return eval("return !!(" + condition + ")") == json(true); },
                                        kPatience);
    }
    // Waits until the element is there (and, when it is a control, enabled).
    bool wait_for_element(const std::string& selector, const json& text = nullptr) const {
        return wait_for("(e => e && !e.disabled)(find(" + quoted(selector) + ", " + text.dump() + "))");
    }
    bool click(const std::string& selector, const json& text = nullptr) const {
        if (!wait_for_element(selector, text)) return false;
        return eval("find(" + quoted(selector) + ", " + text.dump() + ").click(); return true") == json(true);
    }
    // Puts text into a field as typing does: the page sees an input event.
    bool type(const std::string& selector, const std::string& text) const {
        if (!wait_for_element(selector)) return false;
        return eval("const e = find(" + quoted(selector) + ", null); e.focus(); e.value = " + quoted(text) +
                    "; e.dispatchEvent(new Event('input', {bubbles: true})); return true") == json(true);
    }
    // Picks the option with that text in a list box, as a person does: the page sees a change event.
    bool choose(const std::string& selector, const std::string& option) const {
        if (!wait_for("(s => s && !s.disabled && [...s.options].some(o => o.textContent.trim() === " +
                      quoted(option) + "))(find(" + quoted(selector) + ", null))"))
            return false;
        return eval("const s = find(" + quoted(selector) +
                    ", null); s.focus(); s.value = [...s.options]"
                    ".find(o => o.textContent.trim() === " +
                    quoted(option) +
                    ").value; s.dispatchEvent(new Event('change', {bubbles: true})); return true") ==
               json(true);
    }
    // Replaces the whole text of a code editor as typing does: select all, then insert.
    bool type_code(const std::string& selector, const std::string& text) const {
        if (!wait_for_element(selector)) return false;
        return eval("const e = find(" + quoted(selector) +
                    ", null); e.focus(); document.execCommand('selectAll');"
                    "document.execCommand('insertText', false, " +
                    quoted(text) + "); return true") == json(true);
    }
    std::string text_of(const std::string& selector) const {
        const json v = eval("return find(" + quoted(selector) + ", null)?.textContent ?? ''");
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
    void snapshot(const std::string& name) const {
        testing::gui::save_snapshot(view_, testing::gui::artifacts_dir() / name);
    }
    // A key typed on the window's keyboard; `modifiers` as GdkModifierType.
    void key(unsigned keyval, unsigned modifiers = 0) const {
        testing::gui::press_key(view_, keyval, modifiers);
    }
    double zoom() const { return webkit_web_view_get_zoom_level(view_); }

    static std::string quoted(const std::string& text) { return json(text).dump(); }

  private:
    WebKitWebView* view_;
};

inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Opens a folder from the home page's path field, as a person types it; true once its page shows.
inline bool open_folder(const Page& page, const fs::path& folder) {
    return page.type(".page.narrow .open-folder input", folder.string()) &&
           page.click(".page.narrow .open-folder button[type=submit]") &&
           page.wait_for("location.hash.startsWith('#/workspace/') && document.querySelector('.tree.root')");
}

// Adds a model server speaking `protocol` (as the form names it; empty keeps the form's default) from
// the Model servers page, as a person does; true once it is listed.
inline bool add_server(const Page& page, const std::string& name, const std::string& url,
                       const std::string& protocol = {}) {
    return page.click(".sidebar a", "Model servers") && page.click(".page-head button", "Add server") &&
           page.type("#provider-name", name) && page.type("#provider-url", url) &&
           (protocol.empty() || page.choose("#provider-kind", protocol)) &&
           page.click(".provider-form button[type=submit]") &&
           page.wait_for_element(".provider-row[data-provider=\"" + name + "\"]");
}

// What a test adds to one run of the program besides its steps.
struct RunExtras {
    // Sees the name of each call of the page before the router gets it. Main thread.
    std::function<void(std::string_view name, std::string_view args)> on_call;
    // Replaces remote access's defaults.
    std::shared_ptr<const RemoteOptions> remote_options;
};

// Runs the program in its window with its data folder in `data` (through XDG_DATA_HOME, as a person's
// desktop sets it); `steps` run inside its event loop once the set-up step is done, with the window's
// shell and the app, and the loop ends when they return or fail. Gives the program's exit code.
inline int run_window(const fs::path& data, const std::function<void(GtkShell&, App&)>& steps,
                      RunExtras extras = {}) {
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    return run({
        .on_call = std::move(extras.on_call),
        .after_setup =
            [&](GtkShell& shell, App& app) {
                testing::gui::AtExit end_loop([&] { shell.quit(0); });
                ASSERT_NE(shell.web_view(), nullptr);
                steps(shell, app);
            },
        .remote_options = std::move(extras.remote_options),
    });
}

// run_window for steps that only use the page.
inline int run_program(const fs::path& data, const std::function<void(const Page&)>& steps) {
    return run_window(data, [&](GtkShell& shell, App&) { steps(Page(shell.web_view())); });
}

}  // namespace tavlen::app::gui_page
