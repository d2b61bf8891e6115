/*
 * Simulates the accessibility interface over a tree of nodes for each running application on a
 * shared simulated desktop, whose mutex guards all tree state. Each read or write first runs
 * beginLocked under that lock, which either fails at once or works out a wait from application
 * latency plus injected fault latency. The call then releases the lock for that wait, relocks, and
 * resolves the element again before touching it. Element references carry a pid or node id and are
 * checked against the application's current incarnation, so nodes of a quit or restarted
 * application stop resolving. Scripting methods build the tree and set values, focus, faults and
 * busy periods; the Locked helpers let other desktop components type into and move between text
 * fields while already holding the lock.
 */
#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>

#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Desktop/SimulatedText.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"

namespace norvel2 {

namespace {

// Used when an element object's timeout is 0, which is both the initial value and what setting 0
// restores.
constexpr std::chrono::nanoseconds defaultMessagingTimeout = std::chrono::seconds(6);

// The casts follow the sign checks, so neither value wraps, and two non-negative int64 values
// cannot overflow uint64 when added. Example: with length 5, {3,2} passes but {3,3} fails because
// 6 > 5.
bool validRange(const AXRange& range, size_t length) {
    return range.location >= 0 && range.length >= 0 && static_cast<uint64_t>(range.location) <= length &&
           static_cast<uint64_t>(range.location) + static_cast<uint64_t>(range.length) <= length;
}

}  // namespace

// One accessibility element, either an application or a user-interface element, stored by id in
// nodes_. A node is reachable only while its pid's incarnation still equals `incarnation`.
struct SimulatedAccessibility::Node {
    uint64_t id = 0;
    pid_t pid = 0;
    uint64_t incarnation = 0;
    bool isApplication = false;
    std::string role;
    // Parent and children are node ids, so every lookup goes through nodes_.at.
    std::optional<uint64_t> parent;
    std::vector<uint64_t> children;
    // Explicit values win over computed ones; an explicit monostate reads as noValue.
    std::map<std::string, AXValue> attributes;
    std::set<std::string> removed;         // unsupported even when computed
    std::map<std::string, bool> settable;  // explicit answers; otherwise the defaults below
    bool isText = false;
    std::u16string text;
    AXRange selection;
    // When set, value and selectedText writes on a text node return ignoredWriteResult and change
    // nothing.
    bool ignoresWrites = false;
    AXError ignoredWriteResult = AXError::success;
    // Keyed by attribute and operation. A fault with times above 0 is used up one call at a time,
    // a negative times never runs out, and 0 means spent.
    std::map<std::pair<std::string, Operation>, Fault> faults;
    std::optional<Busy> busyOnTextChange;  // waits for the next text change
    // Applied once, by the next text change, and then cleared.
    std::map<std::string, AXValue> attributesOnTextChange;
    std::optional<uint64_t> busyUntil;  // desktop clock; the largest value until undone
    // Application nodes only.
    std::optional<uint64_t> focused;
    // Added to every call on any element of this application.
    std::chrono::nanoseconds latency{0};
};

// An application reference keeps only its pid, so it stays usable across restarts and resolves to
// whatever node the current incarnation has. Other references keep a node id.
struct SimulatedAccessibility::Reference final : AXElement::Reference {
    Reference(const SimulatedAccessibility* owner, pid_t pid, bool application, uint64_t node)
        : owner(owner), pid(pid), application(application), node(node) {}

    // Application references compare by pid and element references by node id. References from
    // another simulator, or of the other kind, are never equal.
    bool equals(const AXElement::Reference& other) const override {
        auto* that = dynamic_cast<const Reference*>(&other);
        if (that == nullptr || that->owner != owner || that->application != application) return false;
        return application ? that->pid == pid : that->node == node;
    }

    const SimulatedAccessibility* owner;
    pid_t pid;
    bool application;
    uint64_t node;
    // Atomic because setMessagingTimeout writes it without taking the desktop mutex, while calls
    // read it under that mutex.
    std::atomic<int64_t> timeoutNanoseconds{0};  // 0: the default
};

// What a call does before it touches the tree: fail at once, or wait and then fail or go on.
struct SimulatedAccessibility::Call {
    // Set when the call must fail without any wait.
    std::optional<AXError> immediate;
    std::chrono::nanoseconds wait{0};
    // Set when the wait was cut to the timeout; the call then reports cannotComplete whatever else
    // applies.
    bool timedOut = false;
    // An injected error to return after the wait; success means none.
    AXError fault = AXError::success;
};

SimulatedAccessibility::SimulatedAccessibility(SimulatedDesktop& desktop) : desktop_(desktop) {}
SimulatedAccessibility::~SimulatedAccessibility() = default;

// Creates the application node lazily the first time a pid and incarnation pair is asked for. A
// restarted application therefore gets a fresh node with no children or focus. Returns null when
// the pid has no incarnation or is not an application.
SimulatedAccessibility::Node* SimulatedAccessibility::applicationNodeLocked(pid_t pid) const {
    auto& applications = desktop_.componentRef<SimulatedApplications>();
    auto incarnation = applications.incarnationLocked(pid);
    if (!incarnation || !applications.isApplicationLocked(pid)) return nullptr;
    auto key = std::make_pair(pid, *incarnation);
    auto found = applications_.find(key);
    // The tree is mutated even from const callers; repeated calls for the same pair return the
    // same node.
    if (found != applications_.end()) return nodes_.at(found->second).get();
    auto node = std::make_unique<Node>();
    node->id = nextNode_++;
    node->pid = pid;
    node->incarnation = *incarnation;
    node->isApplication = true;
    node->role = "AXApplication";
    Node* raw = node.get();
    nodes_[node->id] = std::move(node);
    applications_[key] = raw->id;
    return raw;
}

// Returns null for a reference from another owner, for a node id no longer present, and for a node
// whose application has since quit or restarted.
SimulatedAccessibility::Node* SimulatedAccessibility::nodeLocked(const AXElement& element) const {
    auto* reference = dynamic_cast<const Reference*>(element.reference().get());
    if (reference == nullptr || reference->owner != this) return nullptr;
    if (reference->application) return applicationNodeLocked(reference->pid);
    auto found = nodes_.find(reference->node);
    if (found == nodes_.end()) return nullptr;
    Node* node = found->second.get();
    auto incarnation = desktop_.componentRef<SimulatedApplications>().incarnationLocked(node->pid);
    if (!incarnation || *incarnation != node->incarnation) return nullptr;
    return node;
}

SimulatedAccessibility::Node& SimulatedAccessibility::requireNodeLocked(const AXElement& element) const {
    Node* node = nodeLocked(element);
    if (node == nullptr) throw std::invalid_argument("element of no running application");
    return *node;
}

// Application nodes get pid references and others get node-id references, which keeps equality as
// Reference::equals defines it.
AXElement SimulatedAccessibility::elementLocked(const Node& node) const {
    if (node.isApplication) return AXElement(std::make_shared<Reference>(this, node.pid, true, 0));
    return AXElement(std::make_shared<Reference>(this, node.pid, false, node.id));
}

bool SimulatedAccessibility::isProcessTrusted() const {
    return desktop_.componentRef<SimulatedPermissions>().accessibilityTrusted();
}

// With prompt unset this is the same as isProcessTrusted; with it set, the answer comes from the
// permissions' prompt call.
bool SimulatedAccessibility::isProcessTrustedWithPrompt(bool prompt) {
    auto& permissions = desktop_.componentRef<SimulatedPermissions>();
    return prompt ? permissions.promptForAccessibility() : permissions.accessibilityTrusted();
}

// Made without the lock or any check; an unknown pid is only noticed when a call resolves the
// reference.
AXElement SimulatedAccessibility::applicationElement(pid_t pid) {
    return AXElement(std::make_shared<Reference>(this, pid, true, 0));
}

AXError SimulatedAccessibility::setMessagingTimeout(const AXElement& element, double seconds) {
    auto* reference = dynamic_cast<Reference*>(element.reference().get());
    // The negated comparison also rejects NaN. The limit keeps seconds * 1e9 within int64: 1e6
    // seconds gives 1e15 nanoseconds.
    if (reference == nullptr || reference->owner != this || !(seconds >= 0) || seconds > 1e6) {
        return AXError::illegalArgument;
    }
    // Truncates to whole nanoseconds: 2.5 gives 2500000000, and anything under one nanosecond
    // stores 0, which means the default.
    reference->timeoutNanoseconds.store(static_cast<int64_t>(seconds * 1e9));
    return AXError::success;
}

// Decides under the lock how a call starts. The checks run in order: trust, then a foreign
// reference, then a missing or stale node, then a busy node for reads. After that it adds the
// application's latency and any live fault's latency and caps the total at the element object's
// timeout.
SimulatedAccessibility::Call SimulatedAccessibility::beginLocked(const AXElement& element, const std::string& attribute,
                                                                 Operation operation) {
    Call call;
    if (!desktop_.componentRef<SimulatedPermissions>().accessibilityTrustedLocked()) {
        call.immediate = AXError::apiDisabled;
        return call;
    }
    auto* reference = dynamic_cast<const Reference*>(element.reference().get());
    if (reference == nullptr || reference->owner != this) {
        call.immediate = AXError::illegalArgument;
        return call;
    }
    Node* node = nodeLocked(element);
    if (node == nullptr) {
        // A missing application reads like an unanswered message, while a stale element reads as
        // invalid.
        call.immediate = reference->application ? AXError::cannotComplete : AXError::invalidUIElement;
        return call;
    }
    // Busy periods block only reads; writes and settable queries go on.
    if (operation == Operation::read && node->busyUntil && desktop_.now() < *node->busyUntil) {
        desktop_.log("accessibility", "busy pid=" + std::to_string(node->pid) + " element=" + std::to_string(node->id) +
                                          " attribute=" + attribute);
        call.immediate = AXError::cannotComplete;
        return call;
    }
    std::chrono::nanoseconds latency{0};
    // Example: application latency 2s plus fault latency 5s is 7s, which exceeds the 6s default.
    // The call then waits 6s and reports timedOut.
    if (Node* application = applicationNodeLocked(node->pid)) latency += application->latency;
    auto fault = node->faults.find({attribute, operation});
    // The fault's count drops here, under the lock, even if the call later times out.
    if (fault != node->faults.end() && fault->second.times != 0) {
        latency += fault->second.latency;
        call.fault = fault->second.error;
        if (fault->second.times > 0) --fault->second.times;
    }
    int64_t timeout = reference->timeoutNanoseconds.load();
    std::chrono::nanoseconds limit = timeout > 0 ? std::chrono::nanoseconds(timeout) : defaultMessagingTimeout;
    if (latency > limit) {
        call.wait = limit;
        call.timedOut = true;
    } else {
        call.wait = latency;
    }
    return call;
}

// Values derived from the tree and the text model. nullopt means the attribute is not computed for
// this node, and the caller turns that into attributeUnsupported.
std::optional<AXResult> SimulatedAccessibility::computedLocked(const Node& node, const std::string& attribute) const {
    auto noValue = AXResult{AXError::noValue, {}};
    auto value = [](AXValue v) { return AXResult{AXError::success, std::move(v)}; };
    if (node.isApplication) {
        const Node* focused = nullptr;
        // A focused id whose node is gone counts as no focus.
        if (node.focused) {
            auto found = nodes_.find(*node.focused);
            if (found != nodes_.end()) focused = found->second.get();
        }
        if (attribute == ax::role) return value(std::string("AXApplication"));
        if (attribute == ax::title) {
            auto application = desktop_.componentRef<SimulatedApplications>().applicationLocked(node.pid);
            if (!application || !application->localizedName) return noValue;
            return value(*application->localizedName);
        }
        if (attribute == ax::focusedUIElement) {
            if (focused == nullptr) return noValue;
            return value(elementLocked(*focused));
        }
        // Walks up from the focused element to the nearest AXWindow. If there is none, it falls
        // back to the application's first child.
        if (attribute == ax::focusedWindow) {
            const Node* window = focused;
            while (window != nullptr && window->role != "AXWindow") {
                window = window->parent ? nodes_.at(*window->parent).get() : nullptr;
            }
            if (window == nullptr && !node.children.empty()) window = nodes_.at(node.children.front()).get();
            if (window == nullptr) return noValue;
            return value(elementLocked(*window));
        }
        // AXWindows answers with every direct child, whatever its role.
        if (attribute == ax::children || attribute == "AXWindows") {
            std::vector<AXElement> children;
            for (auto id : node.children) children.push_back(elementLocked(*nodes_.at(id)));
            return value(std::move(children));
        }
        return std::nullopt;
    }
    if (attribute == ax::role) return value(node.role);
    if (attribute == ax::parent) {
        if (node.parent) return value(elementLocked(*nodes_.at(*node.parent)));
        return noValue;
    }
    if (attribute == ax::children) {
        std::vector<AXElement> children;
        for (auto id : node.children) children.push_back(elementLocked(*nodes_.at(id)));
        return value(std::move(children));
    }
    // True only when this node is the focus recorded on its own application's current node.
    if (attribute == ax::focused) {
        auto key = std::make_pair(node.pid, node.incarnation);
        auto application = applications_.find(key);
        bool isFocused = application != applications_.end() && nodes_.at(application->second)->focused == node.id;
        return value(isFocused);
    }
    if (node.isText) {
        if (attribute == ax::value) return value(simulated::utf8(node.text));
        if (attribute == ax::selectedTextRange) return value(node.selection);
        if (attribute == ax::numberOfCharacters) return value(static_cast<int64_t>(node.text.size()));
        // A selection outside the text, which setAttribute can store, gives noValue rather than a
        // substring.
        if (attribute == ax::selectedText) {
            if (!validRange(node.selection, node.text.size())) return noValue;
            return value(simulated::utf8(node.text.substr(static_cast<size_t>(node.selection.location),
                                                          static_cast<size_t>(node.selection.length))));
        }
    }
    return std::nullopt;
}

// The lock is released only for the wait, so other threads can use the desktop meanwhile. Because
// of that, the node is resolved again afterwards, since the application may have quit during the
// wait.
AXResult SimulatedAccessibility::copyAttributeValue(const AXElement& element, const std::string& attribute) {
    std::unique_lock<std::mutex> lock(desktop_.mutex());
    Call call = beginLocked(element, attribute, Operation::read);
    if (call.immediate) return AXResult{*call.immediate, {}};
    lock.unlock();
    desktop_.elapse(call.wait);
    lock.lock();
    if (call.timedOut) return AXResult{AXError::cannotComplete, {}};
    if (call.fault != AXError::success) return AXResult{call.fault, {}};
    // After the timeout and fault checks, the order is: removed, then explicit, then computed,
    // then unsupported.
    Node* node = nodeLocked(element);
    if (node == nullptr) return AXResult{AXError::invalidUIElement, {}};
    if (node->removed.count(attribute) != 0) return AXResult{AXError::attributeUnsupported, {}};
    auto explicitValue = node->attributes.find(attribute);
    if (explicitValue != node->attributes.end()) {
        if (std::holds_alternative<std::monostate>(explicitValue->second)) return AXResult{AXError::noValue, {}};
        return AXResult{AXError::success, explicitValue->second};
    }
    if (auto computed = computedLocked(*node, attribute)) return *computed;
    return AXResult{AXError::attributeUnsupported, {}};
}

// Goes through the same start, wait and re-resolve steps as copyAttributeValue; only
// stringForRange on text nodes is supported.
AXResult SimulatedAccessibility::copyParameterizedAttributeValue(const AXElement& element, const std::string& attribute,
                                                                 const AXValue& parameter) {
    std::unique_lock<std::mutex> lock(desktop_.mutex());
    Call call = beginLocked(element, attribute, Operation::read);
    if (call.immediate) return AXResult{*call.immediate, {}};
    lock.unlock();
    desktop_.elapse(call.wait);
    lock.lock();
    if (call.timedOut) return AXResult{AXError::cannotComplete, {}};
    if (call.fault != AXError::success) return AXResult{call.fault, {}};
    Node* node = nodeLocked(element);
    if (node == nullptr) return AXResult{AXError::invalidUIElement, {}};
    if (attribute != ax::stringForRange || !node->isText) {
        return AXResult{AXError::parameterizedAttributeUnsupported, {}};
    }
    auto* range = std::get_if<AXRange>(&parameter);
    // Example: with text "hello" and range {1,3} the answer is "ell"; a parameter that is not a
    // range, or one past the end, gives illegalArgument.
    if (range == nullptr || !validRange(*range, node->text.size())) return AXResult{AXError::illegalArgument, {}};
    return AXResult{AXError::success, simulated::utf8(node->text.substr(static_cast<size_t>(range->location),
                                                                        static_cast<size_t>(range->length)))};
}

namespace {
// The answer when no explicit settable entry exists. Applications allow the two accessibility
// switches, text nodes allow value, selection and focus, and everything else allows nothing.
bool defaultSettable(bool isApplication, bool isText, const std::string& attribute) {
    if (isApplication) return attribute == ax::manualAccessibility || attribute == ax::enhancedUserInterface;
    if (isText) {
        return attribute == ax::value || attribute == ax::selectedText || attribute == ax::selectedTextRange ||
               attribute == ax::focused;
    }
    return false;
}
}  // namespace

// Applies a write to a resolved node. The settable check comes first, so an unsettable attribute
// fails even when the value is of the wrong type.
AXError SimulatedAccessibility::applyWriteLocked(Node& node, const std::string& attribute, const AXValue& value) {
    auto explicitSettable = node.settable.find(attribute);
    bool settable = explicitSettable != node.settable.end()
                        ? explicitSettable->second
                        : defaultSettable(node.isApplication, node.isText, attribute);
    if (!settable) return AXError::attributeUnsupported;
    if (node.isText && (attribute == ax::value || attribute == ax::selectedText)) {
        auto* text = std::get_if<std::string>(&value);
        if (text == nullptr) return AXError::illegalArgument;
        if (node.ignoresWrites) return node.ignoredWriteResult;
        // Drops any explicit AXValue so that reads fall through to the text model that is about to
        // change.
        node.attributes.erase(ax::value);
        if (attribute == ax::value) {
            node.text = simulated::utf16(*text);
            // Replacing the whole text leaves the caret at its end: "abc" gives {3,0}.
            node.selection = AXRange{static_cast<int64_t>(node.text.size()), 0};
        } else {
            if (!validRange(node.selection, node.text.size())) return AXError::cannotComplete;
            std::u16string inserted = simulated::utf16(*text);
            // Example: with text "abcd", selection {1,2} and "XYZ" written, the text becomes
            // "aXYZd" and the caret {4,0}.
            node.text.replace(static_cast<size_t>(node.selection.location), static_cast<size_t>(node.selection.length),
                              inserted);
            node.selection = AXRange{node.selection.location + static_cast<int64_t>(inserted.size()), 0};
        }
        // Runs the pending attribute and busy hooks that wait for a text change.
        textChangedLocked(node);
        return AXError::success;
    }
    if (node.isText && attribute == ax::selectedTextRange) {
        auto* range = std::get_if<AXRange>(&value);
        if (range == nullptr || !validRange(*range, node.text.size())) return AXError::illegalArgument;
        node.selection = *range;
        return AXError::success;
    }
    if (attribute == ax::focused) {
        auto* flag = std::get_if<bool>(&value);
        if (flag == nullptr) return AXError::illegalArgument;
        // Writing false is accepted but changes nothing; only true moves focus.
        if (*flag) focusLocked(node);
        return AXError::success;
    }
    // Other settable attributes are stored as explicit values, which later reads return as they
    // are.
    node.attributes[attribute] = value;
    return AXError::success;
}

AXError SimulatedAccessibility::setAttributeValue(const AXElement& element, const std::string& attribute,
                                                  const AXValue& value) {
    std::unique_lock<std::mutex> lock(desktop_.mutex());
    Call call = beginLocked(element, attribute, Operation::write);
    if (call.immediate) return *call.immediate;
    lock.unlock();
    desktop_.elapse(call.wait);
    lock.lock();
    AXError result = AXError::success;
    // Resolved even after a timeout or fault so that the log can name the pid; 0 is logged when
    // the element no longer resolves.
    Node* node = nodeLocked(element);
    if (call.timedOut) {
        result = AXError::cannotComplete;
    } else if (call.fault != AXError::success) {
        result = call.fault;
    } else if (node == nullptr) {
        result = AXError::invalidUIElement;
    } else {
        result = applyWriteLocked(*node, attribute, value);
    }
    desktop_.log("accessibility", "set pid=" + std::to_string(node != nullptr ? node->pid : 0) +
                                      " attribute=" + attribute + " result=" + std::to_string(code(result)));
    return result;
}

// Uses the same start and wait steps, with its own operation so faults can target it; the answer
// follows applyWriteLocked's settable rule.
AXError SimulatedAccessibility::isAttributeSettable(const AXElement& element, const std::string& attribute,
                                                    bool& settable) {
    std::unique_lock<std::mutex> lock(desktop_.mutex());
    Call call = beginLocked(element, attribute, Operation::settable);
    if (call.immediate) return *call.immediate;
    lock.unlock();
    desktop_.elapse(call.wait);
    lock.lock();
    if (call.timedOut) return AXError::cannotComplete;
    if (call.fault != AXError::success) return call.fault;
    Node* node = nodeLocked(element);
    if (node == nullptr) return AXError::invalidUIElement;
    auto explicitSettable = node->settable.find(attribute);
    settable = explicitSettable != node->settable.end() ? explicitSettable->second
                                                        : defaultSettable(node->isApplication, node->isText, attribute);
    return AXError::success;
}

// Application references answer from their pid without the lock, even when no such application
// runs. Element references must still resolve, which needs the lock.
AXError SimulatedAccessibility::pid(const AXElement& element, pid_t& pid) {
    auto* reference = dynamic_cast<const Reference*>(element.reference().get());
    if (reference == nullptr || reference->owner != this) return AXError::illegalArgument;
    if (reference->application) {
        pid = reference->pid;
        return AXError::success;
    }
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    if (nodeLocked(element) == nullptr) return AXError::invalidUIElement;
    pid = reference->pid;
    return AXError::success;
}

// --- Scripting ---

AXElement SimulatedAccessibility::addWindow(pid_t pid, const std::string& title) {
    // Windows become direct children of the application node for its current incarnation and carry
    // their title as an explicit value.
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    Node* application = applicationNodeLocked(pid);
    if (application == nullptr) throw std::invalid_argument("no application " + std::to_string(pid));
    auto node = std::make_unique<Node>();
    node->id = nextNode_++;
    node->pid = pid;
    node->incarnation = application->incarnation;
    node->role = "AXWindow";
    node->attributes[ax::title] = title;
    node->parent = application->id;
    application->children.push_back(node->id);
    Node* raw = node.get();
    nodes_[raw->id] = std::move(node);
    return elementLocked(*raw);
}

AXElement SimulatedAccessibility::addElement(const AXElement& parent, const std::string& role,
                                             std::map<std::string, AXValue> attributes) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // Throws for an element that does not resolve; the child inherits the parent's pid and
    // incarnation.
    Node& parentNode = requireNodeLocked(parent);
    auto node = std::make_unique<Node>();
    node->id = nextNode_++;
    node->pid = parentNode.pid;
    node->incarnation = parentNode.incarnation;
    node->role = role;
    node->attributes = std::move(attributes);
    node->parent = parentNode.id;
    parentNode.children.push_back(node->id);
    Node* raw = node.get();
    nodes_[raw->id] = std::move(node);
    return elementLocked(*raw);
}

AXElement SimulatedAccessibility::addTextField(const AXElement& parent, const std::string& text,
                                               std::optional<std::string> subrole) {
    std::map<std::string, AXValue> attributes;
    if (subrole) attributes[ax::subrole] = *subrole;
    // addElement takes and releases the desktop mutex itself, so the text setup needs a second
    // locked section and resolves the new field again.
    AXElement field = addElement(parent, "AXTextField", std::move(attributes));
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    Node& node = requireNodeLocked(field);
    node.isText = true;
    node.text = simulated::utf16(text);
    // A new field starts with its caret at the end of its text.
    node.selection = AXRange{static_cast<int64_t>(node.text.size()), 0};
    return field;
}

// Records the node as its application's focus. Application nodes and nodes without a current
// application entry are ignored without a log.
void SimulatedAccessibility::focusLocked(Node& node) {
    if (node.isApplication) return;
    auto key = std::make_pair(node.pid, node.incarnation);
    auto application = applications_.find(key);
    if (application == applications_.end()) return;
    nodes_.at(application->second)->focused = node.id;
    desktop_.log("accessibility", "focus pid=" + std::to_string(node.pid) + " element=" + std::to_string(node.id));
}

void SimulatedAccessibility::focus(const AXElement& element) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    focusLocked(requireNodeLocked(element));
}

void SimulatedAccessibility::clearFocus(pid_t pid) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // An unknown pid does nothing.
    if (Node* application = applicationNodeLocked(pid)) application->focused.reset();
}

// Unlike a write through setAttributeValue, this skips the settable check, the busy state and the
// text-change hooks, and it makes a removed attribute supported again.
void SimulatedAccessibility::setAttribute(const AXElement& element, const std::string& attribute, AXValue value) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    Node& node = requireNodeLocked(element);
    node.removed.erase(attribute);
    // A string value and a range selection go into the text model rather than being stored as
    // explicit attributes; other types are stored explicitly.
    if (node.isText && attribute == ax::value && std::holds_alternative<std::string>(value)) {
        node.attributes.erase(attribute);
        node.text = simulated::utf16(std::get<std::string>(value));
        node.selection = AXRange{static_cast<int64_t>(node.text.size()), 0};
        return;
    }
    if (node.isText && attribute == ax::selectedTextRange && std::holds_alternative<AXRange>(value)) {
        node.attributes.erase(attribute);
        node.selection = std::get<AXRange>(value);
        return;
    }
    node.attributes[attribute] = std::move(value);
}

void SimulatedAccessibility::removeAttribute(const AXElement& element, const std::string& attribute) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    Node& node = requireNodeLocked(element);
    // Marking the attribute removed hides computed values too, until setAttribute or a text-change
    // hook adds it back.
    node.attributes.erase(attribute);
    node.removed.insert(attribute);
}

void SimulatedAccessibility::setSettable(const AXElement& element, const std::string& attribute, bool settable) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    requireNodeLocked(element).settable[attribute] = settable;
}

void SimulatedAccessibility::injectFault(const AXElement& element, const std::string& attribute, Fault fault) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // Replaces any earlier fault for the same attribute and operation.
    requireNodeLocked(element).faults[{attribute, fault.operation}] = fault;
}

void SimulatedAccessibility::injectFault(const AXElement& element, const std::string& attribute, AXError error,
                                         std::chrono::nanoseconds latency, Operation operation, int times) {
    Fault fault;
    fault.error = error;
    fault.latency = latency;
    fault.operation = operation;
    fault.times = times;
    injectFault(element, attribute, fault);
}

void SimulatedAccessibility::clearFaults(const AXElement& element, const std::string& attribute) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    Node& node = requireNodeLocked(element);
    // Removes the faults of all three operations for this attribute.
    for (auto operation : {Operation::read, Operation::write, Operation::settable}) {
        node.faults.erase({attribute, operation});
    }
}

void SimulatedAccessibility::setApplicationLatency(pid_t pid, std::chrono::nanoseconds latency) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    Node* application = applicationNodeLocked(pid);
    // Latency is kept on the application node, so it lasts only as long as the current
    // incarnation.
    if (application == nullptr) throw std::invalid_argument("no application " + std::to_string(pid));
    application->latency = latency;
}

void SimulatedAccessibility::setIgnoresWrites(const AXElement& element, bool ignores, AXError result) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    Node& node = requireNodeLocked(element);
    node.ignoresWrites = ignores;
    node.ignoredWriteResult = result;
}

// Example: with now at 100 and a duration count of 50, the node is busy until 150. A negative
// count clamps to busyUntil equal to now, which blocks nothing because reads need now below it. No
// duration means busy until cleared.
void SimulatedAccessibility::startBusyLocked(Node& node, const Busy& busy) {
    node.busyUntil = busy.duration
                         ? desktop_.now() + static_cast<uint64_t>(std::max<int64_t>(0, busy.duration->count()))
                         : std::numeric_limits<uint64_t>::max();
}

// Hooks fire once: pending attributes become explicit values and supported again, then any pending
// busy period starts from this moment.
void SimulatedAccessibility::textChangedLocked(Node& node) {
    for (auto& [attribute, value] : node.attributesOnTextChange) {
        node.removed.erase(attribute);
        node.attributes[attribute] = std::move(value);
    }
    node.attributesOnTextChange.clear();
    if (!node.busyOnTextChange) return;
    startBusyLocked(node, *node.busyOnTextChange);
    node.busyOnTextChange.reset();
}

void SimulatedAccessibility::setAttributeWhenTextChanges(const AXElement& element, const std::string& attribute,
                                                         AXValue value) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    requireNodeLocked(element).attributesOnTextChange[attribute] = std::move(value);
}

void SimulatedAccessibility::setBusy(const AXElement& element, Busy busy) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    Node& node = requireNodeLocked(element);
    // A new busy setting replaces both a running period and one waiting for a text change.
    node.busyUntil.reset();
    node.busyOnTextChange.reset();
    if (busy.fromTextChange) {
        node.busyOnTextChange = busy;
    } else {
        startBusyLocked(node, busy);
    }
}

void SimulatedAccessibility::clearBusy(const AXElement& element) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    Node& node = requireNodeLocked(element);
    node.busyUntil.reset();
    node.busyOnTextChange.reset();
}

std::string SimulatedAccessibility::text(const AXElement& field) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return simulated::utf8(requireNodeLocked(field).text);
}

AXRange SimulatedAccessibility::selection(const AXElement& field) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return requireNodeLocked(field).selection;
}

std::optional<AXElement> SimulatedAccessibility::focusedElement(pid_t pid) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    Node* application = applicationNodeLocked(pid);
    if (application == nullptr || !application->focused) return std::nullopt;
    return elementLocked(*nodes_.at(*application->focused));
}

// --- For other components ---

bool SimulatedAccessibility::hasFocusedTextFieldLocked(pid_t pid) const {
    // False when the application does not resolve, has no focus, or is focused on a non-text node.
    Node* application = applicationNodeLocked(pid);
    return application != nullptr && application->focused && nodes_.at(*application->focused)->isText;
}

bool SimulatedAccessibility::insertIntoFocusedFieldLocked(pid_t pid, const std::u16string& text) {
    if (!hasFocusedTextFieldLocked(pid)) return false;
    Node& node = *nodes_.at(*applicationNodeLocked(pid)->focused);
    // An out-of-range selection is first reset to a caret at the end, so typing then appends.
    if (!validRange(node.selection, node.text.size())) node.selection = AXRange{int64_t(node.text.size()), 0};
    node.text.replace(static_cast<size_t>(node.selection.location), static_cast<size_t>(node.selection.length), text);
    node.selection = AXRange{node.selection.location + static_cast<int64_t>(text.size()), 0};
    textChangedLocked(node);
    desktop_.log("accessibility", "typed pid=" + std::to_string(pid) + " element=" + std::to_string(node.id) +
                                      " text=" + simulated::utf8(text));
    return true;
}

// A non-empty selection is deleted as a whole. Otherwise one UTF-16 unit before the caret is
// deleted, or two when they form a surrogate pair. Example: with u"a😀" and the caret at 3, unit 2
// is a low surrogate and unit 1 a high one, so both go and the caret moves to 1.
bool SimulatedAccessibility::deleteBackwardInFocusedFieldLocked(pid_t pid) {
    if (!hasFocusedTextFieldLocked(pid)) return false;
    Node& node = *nodes_.at(*applicationNodeLocked(pid)->focused);
    if (!validRange(node.selection, node.text.size())) node.selection = AXRange{int64_t(node.text.size()), 0};
    if (node.selection.length > 0) {
        node.text.erase(static_cast<size_t>(node.selection.location), static_cast<size_t>(node.selection.length));
    } else if (node.selection.location > 0) {
        size_t at = static_cast<size_t>(node.selection.location) - 1;
        size_t count = 1;
        if (at > 0 && node.text[at] >= 0xDC00 && node.text[at] <= 0xDFFF && node.text[at - 1] >= 0xD800 &&
            node.text[at - 1] <= 0xDBFF) {
            --at;
            count = 2;
        }
        node.text.erase(at, count);
        node.selection.location = static_cast<int64_t>(at);
    }
    node.selection.length = 0;
    textChangedLocked(node);
    desktop_.log("accessibility", "deleted pid=" + std::to_string(pid) + " element=" + std::to_string(node.id));
    return true;
}

bool SimulatedAccessibility::focusNextFieldLocked(pid_t pid) {
    Node* application = applicationNodeLocked(pid);
    if (application == nullptr) return false;
    // The fields of the focused element's window (or of the whole application), in tree order.
    const Node* scope = application;
    if (application->focused) {
        const Node* walk = nodes_.at(*application->focused).get();
        while (walk != nullptr && walk->role != "AXWindow") {
            walk = walk->parent ? nodes_.at(*walk->parent).get() : nullptr;
        }
        if (walk != nullptr) scope = walk;
    }
    std::vector<uint64_t> fields;
    // The stack takes children in reverse so the first child is popped first, which gives
    // pre-order tree order.
    std::vector<uint64_t> pending{scope->id};
    while (!pending.empty()) {
        uint64_t id = pending.back();
        pending.pop_back();
        const Node& node = *nodes_.at(id);
        if (node.isText) fields.push_back(id);
        for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) pending.push_back(*child);
    }
    if (fields.empty()) return false;
    // Advances from the focused field and wraps around: with three fields and the focus on the
    // third, the first is chosen. Focus outside the list picks the first field.
    size_t next = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (application->focused == fields[i]) next = (i + 1) % fields.size();
    }
    focusLocked(*nodes_.at(fields[next]));
    return true;
}

}  // namespace norvel2
