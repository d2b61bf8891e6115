/*
 * Checks how CaptureDeviceMatch::uniqueID turns a label into at most one device ID. The label must
 * equal a device's name exactly, case included, or be that name, one space and a single non-empty
 * parenthesised detail that ends the label and holds no more parentheses. A label that fits more
 * than one device names none. An empty label names the default ID only when a listed device has
 * that ID.
 */
#include <gtest/gtest.h>

#include "Norvel2System/Capture/CaptureDeviceMatch.h"

namespace norvel2 {
namespace {

using Device = CaptureDeviceMatch::Device;

TEST(CaptureDeviceMatchTest, LabelNamesOneDeviceByNameOrNameWithDetail) {
    const std::vector<Device> devices{{"usb-1", "USB Mic"}, {"desk-1", "Desk Mic"}, {"built-in", "MacBook Microphone"}};
    struct Case {
        std::string label;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"USB Mic", "usb-1"},
        {"Desk Mic", "desk-1"},
        {"USB Mic (2- Vendor)", "usb-1"},
        {"USB Mic (0d8c:0014)", "usb-1"},
        {"USB Mic (x)", "usb-1"},
        {"USB Mic ()", std::nullopt},
        {"USB Mic (a(b))", std::nullopt},
        {"USB Mic (a)b)", std::nullopt},
        {"USB Mic (a", std::nullopt},
        {"USB Mic(a)", std::nullopt},
        {"USB Mic  (a)", std::nullopt},
        {"USB Mic (a) ", std::nullopt},
        {"usb mic", std::nullopt},
        {"USB", std::nullopt},
        {"Default - USB Mic", std::nullopt},
        {"Other Mic", std::nullopt},
    };
    // Every case passes "desk-1" as the default, but only an empty label would use it: "Other Mic"
    // still yields nothing rather than falling back to the default device.
    for (const Case& c : cases)
        EXPECT_EQ(CaptureDeviceMatch::uniqueID(c.label, devices, "desk-1"), c.expected) << c.label;
}

TEST(CaptureDeviceMatchTest, AmbiguousLabelsNameNothing) {
    const std::vector<Device> twins{{"usb-1", "USB Mic"}, {"usb-2", "USB Mic"}};
    EXPECT_EQ(CaptureDeviceMatch::uniqueID("USB Mic", twins, "usb-1"), std::nullopt);
    EXPECT_EQ(CaptureDeviceMatch::uniqueID("USB Mic (2- Vendor)", twins, "usb-1"), std::nullopt);

    // A name that itself looks like name and detail: the label matches both devices.
    const std::vector<Device> nested{{"a", "Mic"}, {"b", "Mic (Pro)"}};
    // "Mic (Pro)" equals b's name and is also a's name plus the detail "Pro", so two devices fit
    // and the result is empty; plain "Mic" fits only a, because b's name is longer than the label.
    EXPECT_EQ(CaptureDeviceMatch::uniqueID("Mic (Pro)", nested, std::nullopt), std::nullopt);
    EXPECT_EQ(CaptureDeviceMatch::uniqueID("Mic", nested, std::nullopt), "a");
}

TEST(CaptureDeviceMatchTest, EmptyLabelNamesTheDefaultDeviceWhenItIsPresent) {
    const std::vector<Device> devices{{"usb-1", "USB Mic"}, {"desk-1", "Desk Mic"}};
    EXPECT_EQ(CaptureDeviceMatch::uniqueID("", devices, "desk-1"), "desk-1");
    EXPECT_EQ(CaptureDeviceMatch::uniqueID("", devices, "gone"), std::nullopt);
    EXPECT_EQ(CaptureDeviceMatch::uniqueID("", devices, std::nullopt), std::nullopt);
    EXPECT_EQ(CaptureDeviceMatch::uniqueID("", {}, "desk-1"), std::nullopt);
    EXPECT_EQ(CaptureDeviceMatch::uniqueID("USB Mic", {}, "desk-1"), std::nullopt);
}

}  // namespace
}  // namespace norvel2
