// sway's focus history read from its tree, and its views paired with the
// toplevels of the list protocols: tables of trees and of lists, the
// hostile and the ambiguous ones included.
#include "focus_order.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace wayland;  // the service's insides, which this file reaches

namespace {

using Titles = std::vector<std::string>;

std::optional<Titles> titlesOf(const std::string& json) {
    const std::optional<std::vector<FocusView>> views = focusOrderFromTree(json);
    if (!views) return std::nullopt;
    Titles out;
    for (const FocusView& view : *views) out.push_back(view.title + "|" + view.appId);
    return out;
}

TEST(FocusOrder, TheTreeIsWalkedAlongEachContainersFocusList) {
    const std::vector<std::pair<std::string, std::optional<Titles>>> cases = {
        // Nested: a split container holds two views; a floating view; the
        // workspace's focus lists the floating one between.
        {R"({"nodes":[{"id":4,"nodes":[{"id":5,"nodes":[{"id":6,"name":"x","app_id":"a","shell":"xdg_shell"},
             {"id":7,"name":"y","app_id":"a","shell":"xdg_shell"}],"focus":[7,6]}],
             "floating_nodes":[{"id":8,"name":"f","app_id":null,"shell":"xwayland",
             "window_properties":{"class":"XC","instance":"i"}}],"focus":[8,5]}]})",
         Titles{"f|XC", "y|a", "x|a"}},
        // Children the focus list leaves out come after, in tree order;
        // unknown and repeated ids are passed over.
        {R"({"nodes":[{"id":1,"name":"p","app_id":"a"},{"id":2,"name":"q","app_id":"a"},{"id":3,"name":"r","app_id":"a"}],
             "focus":[3,3,42,"3",true]})",
         Titles{"r|a", "p|a", "q|a"}},
        // Two children with the same id: each listed once.
        {R"({"nodes":[{"id":1,"name":"p","app_id":"a"},{"id":1,"name":"q","app_id":"a"}],"focus":[1,1]})",
         Titles{"p|a", "q|a"}},
        // Names and app ids of the wrong kind read as empty; a view without an id still counts.
        {R"({"nodes":[{"name":5,"app_id":["x"],"window_properties":"no"},{"id":2,"name":null,"shell":"xdg_shell"}]})",
         Titles{"|", "|"}},
        // Escapes, a pair of halves and a lone half, raw UTF-8.
        {R"({"nodes":[{"id":1,"name":"\"q\" \\ \ud83c\udf89 \udc00 ş","app_id":"tr.ş"}]})",
         Titles{"\"q\" \\ 🎉 \xEF\xBF\xBD ş|tr.ş"}},
        {R"({"type":"root"})", Titles{}},
        {R"([{"nodes":[]}])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"nodes":[{"id":1,"name":"p","app_id":"a"}]} trailing)", std::nullopt},
        {R"({"nodes":[{"id":1,"name":"p","app_id":"a"})", std::nullopt},
        {"", std::nullopt},
        {std::string(1000, '{'), std::nullopt},
        {std::string("{\"nodes\":") + std::string(70, '[') + std::string(70, ']') + "}", std::nullopt},
    };
    for (const auto& [json, expected] : cases) EXPECT_EQ(titlesOf(json), expected) << json.substr(0, 200);
}

// A toplevel or a view: its title, app id, activated/focused; and for a
// view its container id.
struct Item {
    std::string title;
    bool active = false;
    std::int64_t id = 0;
};

TEST(FocusOrder, ViewsArePairedWithTheirOwnToplevelsEvenWhenAlike) {
    struct Case {
        const char* name;
        std::vector<Item> toplevels;  // as announced
        std::vector<Item> views;      // front first
        std::vector<std::optional<std::size_t>> expected;
    };
    const std::vector<Case> cases = {
        {"all different, announced oldest first",
         {{"a"}, {"b"}, {"c", true}},
         {{"c", true, 3}, {"a", false, 1}, {"b", false, 2}},
         {1, 2, 0}},
        {"all different, announced newest first",
         {{"c", true}, {"b"}, {"a"}},
         {{"c", true, 3}, {"a", false, 1}, {"b", false, 2}},
         {0, 2, 1}},
        // Two alike: the direction the titles fit tells which is which.
        {"alike, oldest first",
         {{"t"}, {"x"}, {"t"}, {"y"}},
         {{"t", false, 7}, {"y", false, 8}, {"x", false, 6}, {"t", false, 5}},
         {3, 2, 0, 1}},
        {"alike, newest first",
         {{"y"}, {"t"}, {"x"}, {"t"}},
         {{"t", false, 7}, {"y", false, 8}, {"x", false, 6}, {"t", false, 5}},
         {1, 0, 2, 3}},
        // Titles alike both ways (t x t): the activated one settles it.
        {"palindrome, activated last announced",
         {{"t"}, {"x"}, {"t", true}},
         {{"t", true, 5}, {"t", false, 7}, {"x", false, 6}},
         {1, 2, 0}},
        {"palindrome, activated first announced",
         {{"t", true}, {"x"}, {"t"}},
         {{"t", true, 5}, {"t", false, 7}, {"x", false, 6}},
         {0, 2, 1}},
        // Lists that differ (a window came between): pairs within each
        // group of alike, the activated one with the focused view, the
        // others by creation; a toplevel without a view gets none.
        {"a view more",
         {{"t"}, {"t", true}, {"u"}},
         {{"t", true, 9}, {"new", false, 10}, {"t", false, 4}, {"u", false, 3}},
         {2, 0, 3}},
        {"a toplevel more", {{"t"}, {"gone"}, {"t"}}, {{"t", false, 2}, {"t", false, 1}}, {1, std::nullopt, 0}},
        {"nothing alike", {{"a"}, {"b"}}, {{"c", false, 1}}, {std::nullopt, std::nullopt}},
        {"no views", {{"a"}}, {}, {std::nullopt}},
        {"no toplevels", {}, {{"a", false, 1}}, {}},
    };
    for (const Case& c : cases) {
        std::vector<AnnouncedToplevel> toplevels;
        for (const Item& item : c.toplevels) toplevels.push_back({item.title, "app", item.active});
        std::vector<FocusView> views;
        for (const Item& item : c.views) views.push_back({item.id, item.title, "app", item.active});
        EXPECT_EQ(matchViews(toplevels, views), c.expected) << c.name;
    }
}

}  // namespace
