// An ordered map whose versions share their structure: a change makes a new version in
// O(log n) and leaves every older one as it was, so keeping a version costs one pointer. The
// virtual device keeps its folders, its objects and its files' bytes in these, which is what
// makes a snapshot of the whole device cost nothing.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

namespace ce::files {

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
        return PersistentMap(Insert(root_, key, std::move(value)));
    }
    // A version without `key`; this very version when it was not there.
    PersistentMap Erase(const K& key) const { return PersistentMap(Remove(root_, key)); }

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
    using Ptr = std::shared_ptr<const Node>;
    struct Node {
        K key;
        V value;
        Ptr left, right;
        int height;
    };

    explicit PersistentMap(Ptr root) : root_(std::move(root)) {}

    static int Height(const Ptr& n) { return n ? n->height : 0; }

    static Ptr Make(K key, V value, Ptr left, Ptr right) {
        const int height = 1 + std::max(Height(left), Height(right));
        return std::make_shared<const Node>(
            Node{std::move(key), std::move(value), std::move(left), std::move(right), height});
    }

    // A node over two subtrees whose heights differ by at most two, rotated back to AVL shape.
    static Ptr Balance(K key, V value, Ptr left, Ptr right) {
        const int hl = Height(left), hr = Height(right);
        if (hl > hr + 1) {
            if (Height(left->left) >= Height(left->right))
                return Make(left->key, left->value, left->left,
                            Make(std::move(key), std::move(value), left->right, std::move(right)));
            const Node& lr = *left->right;
            return Make(lr.key, lr.value, Make(left->key, left->value, left->left, lr.left),
                        Make(std::move(key), std::move(value), lr.right, std::move(right)));
        }
        if (hr > hl + 1) {
            if (Height(right->right) >= Height(right->left))
                return Make(right->key, right->value,
                            Make(std::move(key), std::move(value), std::move(left), right->left),
                            right->right);
            const Node& rl = *right->left;
            return Make(rl.key, rl.value,
                        Make(std::move(key), std::move(value), std::move(left), rl.left),
                        Make(right->key, right->value, rl.right, right->right));
        }
        return Make(std::move(key), std::move(value), std::move(left), std::move(right));
    }

    static Ptr Insert(const Ptr& n, const K& key, V value) {
        if (!n) return Make(key, std::move(value), nullptr, nullptr);
        if (Less{}(key, n->key))
            return Balance(n->key, n->value, Insert(n->left, key, std::move(value)), n->right);
        if (Less{}(n->key, key))
            return Balance(n->key, n->value, n->left, Insert(n->right, key, std::move(value)));
        return Make(n->key, std::move(value), n->left, n->right);
    }

    // `n` without its smallest node, which `smallest` then points at.
    static Ptr RemoveSmallest(const Ptr& n, const Node*& smallest) {
        if (!n->left) {
            smallest = n.get();
            return n->right;
        }
        return Balance(n->key, n->value, RemoveSmallest(n->left, smallest), n->right);
    }

    static Ptr Remove(const Ptr& n, const K& key) {
        if (!n) return n;
        if (Less{}(key, n->key)) {
            Ptr left = Remove(n->left, key);
            return left == n->left ? n : Balance(n->key, n->value, std::move(left), n->right);
        }
        if (Less{}(n->key, key)) {
            Ptr right = Remove(n->right, key);
            return right == n->right ? n : Balance(n->key, n->value, n->left, std::move(right));
        }
        if (!n->left) return n->right;
        if (!n->right) return n->left;
        const Node* smallest = nullptr;
        Ptr right = RemoveSmallest(n->right, smallest);
        return Balance(smallest->key, smallest->value, n->left, std::move(right));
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
