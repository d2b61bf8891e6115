#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Norvel2Platform/Accessibility/Accessibility.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2 {

// The accessibility trees of the simulated desktop's applications.
//
// Each running application has an application element and a tree that tests build: windows,
// text fields and other elements. A text field keeps a text and a selection (in UTF-16 units)
// and answers "AXValue", "AXSelectedText", "AXSelectedTextRange", "AXNumberOfCharacters" and
// the parameterised "AXStringForRange" from them; writing "AXSelectedText" replaces the
// selection and puts the cursor after the new text, as a real field does. "AXFocused" and the
// application's "AXFocusedUIElement" / "AXFocusedWindow" follow `focus`. An attribute set with
// `setAttribute` is answered as set (it overrides a computed one); an attribute that is
// neither set nor computed is unsupported.
//
// Latencies and errors are scripted per element and attribute (`injectFault`) and per
// application (`setApplicationLatency`). A call lets its latency pass on the desktop's clock
// (`SimulatedDesktop::elapse`); when the latency is longer than the element object's messaging
// timeout (6 s unless set), the call lets the timeout pass and returns `cannotComplete`.
// Without accessibility trust (SimulatedPermissions) every call returns `apiDisabled` at once.
// Elements of a process that quit or was relaunched are invalid (`invalidUIElement`); the
// application element of a pid without a running application gives `cannotComplete`.
//
// A busy element (`setBusy`) answers every read with `cannotComplete` at once, as an
// application does that cannot answer in time; writes still reach it.
//
// Log lines (area "accessibility"): "set pid=P attribute=A result=CODE" for every write,
// "focus pid=P element=E", "typed pid=P element=E text=T" (keys and pastes that reached a
// field), "deleted pid=P element=E", "busy pid=P element=E attribute=A" (a read answered busy).
class SimulatedAccessibility final : public Accessibility, public SimulatedDesktop::Component {
public:
    explicit SimulatedAccessibility(SimulatedDesktop& desktop);
    ~SimulatedAccessibility() override;

    bool isProcessTrusted() const override;
    bool isProcessTrustedWithPrompt(bool prompt) override;
    AXElement applicationElement(pid_t pid) override;
    AXError setMessagingTimeout(const AXElement& element, double seconds) override;
    AXResult copyAttributeValue(const AXElement& element, const std::string& attribute) override;
    AXResult copyParameterizedAttributeValue(const AXElement& element, const std::string& attribute,
                                             const AXValue& parameter) override;
    AXError setAttributeValue(const AXElement& element, const std::string& attribute, const AXValue& value) override;
    AXError isAttributeSettable(const AXElement& element, const std::string& attribute, bool& settable) override;
    AXError pid(const AXElement& element, pid_t& pid) override;

    // --- Scripting (the application must be running; throws std::invalid_argument otherwise) ---

    // A window of the application; `parent` elements below are windows or other elements.
    AXElement addWindow(pid_t pid, const std::string& title = "");
    // A text field with the cursor at the end of `text`; role "AXTextField", and the subrole
    // when given ("AXSecureTextField" makes a password field).
    AXElement addTextField(const AXElement& parent, const std::string& text = "",
                           std::optional<std::string> subrole = std::nullopt);
    // Any other element, with the attributes it answers.
    AXElement addElement(const AXElement& parent, const std::string& role,
                         std::map<std::string, AXValue> attributes = {});
    // The element's application focuses it (and its window); it becomes "AXFocusedUIElement".
    void focus(const AXElement& element);
    // The application has no focused element.
    void clearFocus(pid_t pid);
    // Answers `value` for the attribute from now on. On a text field "AXValue" with a text sets
    // the text (cursor at the end) and "AXSelectedTextRange" with a range sets the selection.
    void setAttribute(const AXElement& element, const std::string& attribute, AXValue value);
    // Answers `value` for the attribute once the field's text next changes (a key, a paste or an
    // accessibility write): a field that turns into a password field as text arrives. Not for
    // the text attributes themselves.
    void setAttributeWhenTextChanges(const AXElement& element, const std::string& attribute, AXValue value);
    // The attribute becomes unsupported.
    void removeAttribute(const AXElement& element, const std::string& attribute);
    void setSettable(const AXElement& element, const std::string& attribute, bool settable);

    enum class Operation { read, write, settable };
    struct Fault {
        AXError error = AXError::success;  // success: only the latency applies
        std::chrono::nanoseconds latency{0};
        Operation operation = Operation::read;
        int times = -1;  // how many calls it applies to; -1 for all
    };
    // Calls of that kind on that attribute let the latency pass, then give the error.
    void injectFault(const AXElement& element, const std::string& attribute, Fault fault);
    void injectFault(const AXElement& element, const std::string& attribute, AXError error,
                     std::chrono::nanoseconds latency = std::chrono::nanoseconds{0},
                     Operation operation = Operation::read, int times = -1);
    void clearFaults(const AXElement& element, const std::string& attribute);
    // Every call to the application's elements takes this long first (a busy application).
    void setApplicationLatency(pid_t pid, std::chrono::nanoseconds latency);
    // The element answers reads busy: for `duration` on the desktop's clock, or until undone
    // (`clearBusy`) when none. With `fromTextChange` it starts only when the field's text next
    // changes (a key, a paste or an accessibility write), so it can be found and pasted into
    // first and turns busy at the moment the text arrives.
    struct Busy {
        std::optional<std::chrono::nanoseconds> duration;
        bool fromTextChange = false;
    };
    void setBusy(const AXElement& element, Busy busy);
    void clearBusy(const AXElement& element);
    // Writes of "AXValue" and "AXSelectedText" answer `result` and change nothing (a field
    // that ignores accessibility writes); typing still reaches it.
    void setIgnoresWrites(const AXElement& element, bool ignores, AXError result = AXError::success);

    // What a test asserts on.
    std::string text(const AXElement& field) const;
    AXRange selection(const AXElement& field) const;
    std::optional<AXElement> focusedElement(pid_t pid) const;

    // --- For other components (desktop mutex held) ---
    // Replaces the selection of the application's focused text field with `text`; false when
    // there is no focused text field.
    bool insertIntoFocusedFieldLocked(pid_t pid, const std::u16string& text);
    // Deletes the selection, or the unit before the cursor.
    bool deleteBackwardInFocusedFieldLocked(pid_t pid);
    // Moves the focus to the next text field of the focused window (Tab).
    bool focusNextFieldLocked(pid_t pid);

private:
    struct Node;
    struct Reference;
    struct Call;

    Node* nodeLocked(const AXElement& element) const;
    Node& requireNodeLocked(const AXElement& element) const;
    Node* applicationNodeLocked(pid_t pid) const;
    // Whether the application's focused element is a text field.
    bool hasFocusedTextFieldLocked(pid_t pid) const;
    AXElement elementLocked(const Node& node) const;
    std::optional<AXResult> computedLocked(const Node& node, const std::string& attribute) const;
    Call beginLocked(const AXElement& element, const std::string& attribute, Operation operation);
    AXError applyWriteLocked(Node& node, const std::string& attribute, const AXValue& value);
    void focusLocked(Node& node);
    void textChangedLocked(Node& node);
    void startBusyLocked(Node& node, const Busy& busy);

    SimulatedDesktop& desktop_;
    mutable std::map<uint64_t, std::unique_ptr<Node>> nodes_;
    // Application node of each (pid, start time).
    mutable std::map<std::pair<pid_t, uint64_t>, uint64_t> applications_;
    mutable uint64_t nextNode_ = 1;
};

}  // namespace norvel2
