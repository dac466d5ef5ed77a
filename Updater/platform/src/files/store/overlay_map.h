// An ordered map whose versions share their structure: a change makes a new version in
// O(log n) and leaves every older one as it was, so keeping a version costs one pointer. The
// virtual device keeps its folders, its objects and its files' bytes in these, which is what
// makes a snapshot of the whole device cost nothing; what no snapshot shares is changed in place.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

namespace ce::files {

// Whether nothing but `p` holds its object, so that it may change in place. A holder that let
// go on another thread did so with a releasing decrement, and the count here is read relaxed:
// a copy made and dropped again adds the acquiring decrement, so that holder's last reads come
// before our writes (a fence would too, but the thread sanitizer does not follow fences).
template <class T>
bool HeldAlone(const std::shared_ptr<T>& p) {
    if (p.use_count() != 1) return false;
    { std::shared_ptr<T> again = p; }
    return true;
}

template <class K, class V, class Less = std::less<K>>
class PersistentMap {
  public:
    PersistentMap() = default;

    bool Empty() const { return !root_; }
    // The same version (not merely equal contents): nothing below it can differ.
    bool Same(const PersistentMap& other) const { return root_ == other.root_; }

    const V* Find(const K& key) const {
        const Node* n = root_.get();
        while (n) {
            if (Less{}(key, n->key))
                n = n->left.get();
            else if (Less{}(n->key, key))
                n = n->right.get();
            else
                return &n->value;
        }
        return nullptr;
    }

    // A version with `key` holding `value`, whether it was there or not.
    PersistentMap Set(const K& key, V value) const {
        PersistentMap next = *this;
        next.Assign(key, std::move(value));
        return next;
    }
    // A version without `key`; this very version when it was not there.
    PersistentMap Erase(const K& key) const {
        PersistentMap next = *this;
        next.Remove(key);
        return next;
    }

    // The same two changes made to this version itself. Its nodes that no other version holds
    // are changed where they are; the path down to a node that another version shares is
    // copied, so every other version stays as it was. A node is shared when more than one
    // pointer holds it, and every node below a shared one is reached through a copy that adds a
    // holder, so the count of holders of each node on the way tells all. The caller must keep
    // any other thread from copying this version meanwhile (the virtual device changes its state
    // and copies it only under its lock): a count read then can only fall, never rise.
    void Assign(const K& key, V value) { root_ = Insert(std::move(root_), key, std::move(value)); }
    void Remove(const K& key) {
        if (Find(key)) root_ = RemoveFrom(std::move(root_), key);
    }
    // The value of `key` to change where it is, the way to it made this version's own (under the
    // same rule); null when the key is not there.
    V* FindOwned(const K& key) { return Find(key) ? &OwnedValue(root_, key) : nullptr; }

    // Calls f(key, value) in key order while it returns true; false when f stopped it.
    template <class F>
    bool ForEach(F&& f) const {
        return Walk(root_.get(), f);
    }
    // The same from the first key not less than `from`.
    template <class F>
    bool ForEachFrom(const K& from, F&& f) const {
        return WalkFrom(root_.get(), from, f);
    }

  private:
    struct Node;
    using Ptr = std::shared_ptr<Node>;
    struct Node {
        K key;
        V value;
        Ptr left, right;
        int height = 1;
    };

    explicit PersistentMap(Ptr root) : root_(std::move(root)) {}

    static int Height(const Ptr& n) { return n ? n->height : 0; }

    // `n` itself when nothing else holds it, else a copy to change.
    static Ptr Own(Ptr n) {
        if (HeldAlone(n)) return n;
        return std::make_shared<Node>(*n);
    }

    static void Fix(Node& n) { n.height = 1 + std::max(Height(n.left), Height(n.right)); }

    // An owned node whose subtrees' heights differ by at most two, rotated back to AVL shape.
    static Ptr Balance(Ptr n) {
        const int hl = Height(n->left), hr = Height(n->right);
        if (hl > hr + 1) {
            Ptr left = Own(std::move(n->left));
            if (Height(left->left) < Height(left->right)) {
                Ptr lr = Own(std::move(left->right));
                left->right = std::move(lr->left);
                Fix(*left);
                lr->left = std::move(left);
                left = std::move(lr);
            }
            n->left = std::move(left->right);
            Fix(*n);
            left->right = std::move(n);
            Fix(*left);
            return left;
        }
        if (hr > hl + 1) {
            Ptr right = Own(std::move(n->right));
            if (Height(right->right) < Height(right->left)) {
                Ptr rl = Own(std::move(right->left));
                right->left = std::move(rl->right);
                Fix(*right);
                rl->right = std::move(right);
                right = std::move(rl);
            }
            n->right = std::move(right->left);
            Fix(*n);
            right->left = std::move(n);
            Fix(*right);
            return right;
        }
        Fix(*n);
        return n;
    }

    static Ptr Insert(Ptr n, const K& key, V&& value) {
        if (!n) return std::make_shared<Node>(Node{key, std::move(value), nullptr, nullptr, 1});
        n = Own(std::move(n));
        if (Less{}(key, n->key)) {
            n->left = Insert(std::move(n->left), key, std::move(value));
        } else if (Less{}(n->key, key)) {
            n->right = Insert(std::move(n->right), key, std::move(value));
        } else {
            n->value = std::move(value);
            return n;
        }
        return Balance(std::move(n));
    }

    static V& OwnedValue(Ptr& n, const K& key) {
        n = Own(std::move(n));
        if (Less{}(key, n->key)) return OwnedValue(n->left, key);
        if (Less{}(n->key, key)) return OwnedValue(n->right, key);
        return n->value;
    }

    // `n` without its smallest node, which is taken out whole into `smallest`.
    static Ptr TakeSmallest(Ptr n, Ptr& smallest) {
        n = Own(std::move(n));
        if (!n->left) {
            Ptr right = std::move(n->right);
            smallest = std::move(n);
            return right;
        }
        n->left = TakeSmallest(std::move(n->left), smallest);
        return Balance(std::move(n));
    }

    // `n` without `key`, which is in it.
    static Ptr RemoveFrom(Ptr n, const K& key) {
        if (Less{}(key, n->key)) {
            n = Own(std::move(n));
            n->left = RemoveFrom(std::move(n->left), key);
            return Balance(std::move(n));
        }
        if (Less{}(n->key, key)) {
            n = Own(std::move(n));
            n->right = RemoveFrom(std::move(n->right), key);
            return Balance(std::move(n));
        }
        // Letting go of the node leaves its subtrees with no holder more than they had.
        Ptr left = n->left, right = n->right;
        n.reset();
        if (!left) return right;
        if (!right) return left;
        Ptr smallest;
        right = TakeSmallest(std::move(right), smallest);
        smallest->left = std::move(left);
        smallest->right = std::move(right);
        return Balance(std::move(smallest));
    }

    template <class F>
    static bool Walk(const Node* n, F& f) {
        if (!n) return true;
        return Walk(n->left.get(), f) && f(n->key, n->value) && Walk(n->right.get(), f);
    }

    template <class F>
    static bool WalkFrom(const Node* n, const K& from, F& f) {
        if (!n) return true;
        if (Less{}(n->key, from)) return WalkFrom(n->right.get(), from, f);
        return WalkFrom(n->left.get(), from, f) && f(n->key, n->value) && Walk(n->right.get(), f);
    }

    Ptr root_;
};

}  // namespace ce::files
