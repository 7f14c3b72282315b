/*
 * Calls the route functions directly with a method and a body and checks the status and JSON they
 * return. They share the setup_prefs() object, so the load from the test folder must come before
 * the first GET.
 */
#include "tray/routes.h"

#include <gtest/gtest.h>

#include "data_folder_fixture.h"
#include "tray/prefs/setup_prefs.h"

namespace {

struct RoutesTest : qvtest::DataFolderTest {};

TEST_F(RoutesTest, PrefsRoutesByMethod) {
    qvtest::put(at("play-prefs.json"), R"({"monitor":4})");
    qv::setup_prefs().load();
    qv::RouteReply r = qv::route_prefs("GET", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, qv::SetupPrefs::to_json(qv::setup_prefs(), false, false));
    EXPECT_NE(r.body.find(R"("monitor":4)"), std::string::npos);

    r = qv::route_prefs("POST", R"({"monitor":5})");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("monitor":5)"), std::string::npos);

    // The body that the prefs route just accepted is refused here with 400, while a wrong method
    // gives 405.
    r = qv::route_personal_pick("POST", R"({"monitor":5})");
    EXPECT_EQ(r.status, 400);
    r = qv::route_personal_pick("GET", "");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, R"({"error":"method"})");

    r = qv::route_autostart("GET", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"on":0,"available":0})");
}

}  // namespace
