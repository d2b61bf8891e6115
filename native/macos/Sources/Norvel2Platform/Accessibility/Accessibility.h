#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace norvel2 {

// Accessibility result codes, with the platform's own values so that tables of codes apply as
// they are written (-25204 is "cannot complete", -25212 "no value").
enum class AXError : int32_t {
    success = 0,
    failure = -25200,
    illegalArgument = -25201,
    invalidUIElement = -25202,
    invalidUIElementObserver = -25203,
    cannotComplete = -25204,  // also what a messaging timeout gives
    attributeUnsupported = -25205,
    actionUnsupported = -25206,
    notificationUnsupported = -25207,
    notImplemented = -25208,
    notificationAlreadyRegistered = -25209,
    notificationNotRegistered = -25210,
    apiDisabled = -25211,  // this process is not trusted
    noValue = -25212,
    parameterizedAttributeUnsupported = -25213,
    notEnoughPrecision = -25214,
};

inline int32_t code(AXError error) { return static_cast<int32_t>(error); }

// One accessibility element (an application or a user-interface element of one). Copies
// refer to the same element; `==` is element equality as the platform defines it (two reads
// of the same field compare equal). The messaging timeout belongs to the element object: it
// is shared by the copies of one element object, not by a later read of the same element.
class AXElement {
public:
    // The implementation's handle; never used by logic.
    class Reference {
    public:
        virtual ~Reference() = default;
        virtual bool equals(const Reference& other) const = 0;
    };

    explicit AXElement(std::shared_ptr<Reference> reference) : reference_(std::move(reference)) {}

    bool operator==(const AXElement& other) const {
        return reference_ == other.reference_ || reference_->equals(*other.reference_);
    }
    const std::shared_ptr<Reference>& reference() const { return reference_; }

private:
    std::shared_ptr<Reference> reference_;
};

// A text range in UTF-16 code units (the range kind of accessibility value).
struct AXRange {
    int64_t location = 0;
    int64_t length = 0;
    bool operator==(const AXRange&) const = default;
};

// A URL value ("AXURL").
struct AXURL {
    std::string absoluteString;
    bool operator==(const AXURL&) const = default;
};

// A value of a kind the system never reads (a point, a size, an action list, ...).
struct AXOtherValue {
    std::string kind;
    bool operator==(const AXOtherValue&) const = default;
};

// An attribute value: none (the null value), a text, a boolean, an integer, a floating-point
// number, a range, a URL, an element, a list of elements, or something else. Texts are UTF-8.
using AXValue = std::variant<std::monostate, std::string, bool, int64_t, double, AXRange, AXURL, AXElement,
                             std::vector<AXElement>, AXOtherValue>;

// A read: the code, and the value when the code is success.
struct AXResult {
    AXError error = AXError::success;
    AXValue value;

    bool ok() const { return error == AXError::success; }
    const std::string* text() const { return ok() ? std::get_if<std::string>(&value) : nullptr; }
    const AXElement* element() const { return ok() ? std::get_if<AXElement>(&value) : nullptr; }
    const AXRange* range() const { return ok() ? std::get_if<AXRange>(&value) : nullptr; }
};

// Attribute names the system uses, spelled as the platform spells them.
namespace ax {
inline constexpr const char* focusedUIElement = "AXFocusedUIElement";
inline constexpr const char* focusedWindow = "AXFocusedWindow";
inline constexpr const char* focused = "AXFocused";
inline constexpr const char* value = "AXValue";
inline constexpr const char* selectedText = "AXSelectedText";
inline constexpr const char* selectedTextRange = "AXSelectedTextRange";
inline constexpr const char* numberOfCharacters = "AXNumberOfCharacters";
inline constexpr const char* role = "AXRole";
inline constexpr const char* subrole = "AXSubrole";
inline constexpr const char* title = "AXTitle";
inline constexpr const char* description = "AXDescription";
inline constexpr const char* children = "AXChildren";
inline constexpr const char* visibleChildren = "AXVisibleChildren";
inline constexpr const char* parent = "AXParent";
inline constexpr const char* url = "AXURL";
inline constexpr const char* manualAccessibility = "AXManualAccessibility";
inline constexpr const char* enhancedUserInterface = "AXEnhancedUserInterface";
inline constexpr const char* stringForRange = "AXStringForRange";    // parameterised, takes an AXRange
inline constexpr const char* secureTextField = "AXSecureTextField";  // a subrole value
}  // namespace ax

// The accessibility interface: trust, application elements, attribute reads and writes with
// the platform's result codes, and messaging timeouts.
// Thread rules: every operation may be called from any thread, also at the same time. A call
// that the target application does not answer within the element's messaging timeout returns
// `cannotComplete` once that time has passed; without trust every call returns `apiDisabled`.
class Accessibility {
public:
    virtual ~Accessibility() = default;

    // Whether this process may use accessibility.
    virtual bool isProcessTrusted() const = 0;
    // The same, first asking the system to show its trust prompt when `prompt` is set; does
    // not wait for the user.
    virtual bool isProcessTrustedWithPrompt(bool prompt) = 0;

    // The element of the application with that pid (made even when no such application runs;
    // calls on it then fail).
    virtual AXElement applicationElement(pid_t pid) = 0;
    // How long calls on this element object wait for the application; 0 restores the default.
    virtual AXError setMessagingTimeout(const AXElement& element, double seconds) = 0;

    virtual AXResult copyAttributeValue(const AXElement& element, const std::string& attribute) = 0;
    virtual AXResult copyParameterizedAttributeValue(const AXElement& element, const std::string& attribute,
                                                     const AXValue& parameter) = 0;
    virtual AXError setAttributeValue(const AXElement& element, const std::string& attribute, const AXValue& value) = 0;
    // Success with the answer in `settable`, or the code that prevented the answer.
    virtual AXError isAttributeSettable(const AXElement& element, const std::string& attribute, bool& settable) = 0;
    // The pid of the application the element belongs to.
    virtual AXError pid(const AXElement& element, pid_t& pid) = 0;
};

}  // namespace norvel2
