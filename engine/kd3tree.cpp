// A three-dimensional k-d tree over at most a few hundred palette colours, for the nearest-colour
// searches of colour mapping and dithering. The tree is built once per palette; searches run
// per source colour (or per pixel when diffusing error), so they use a fixed stack and never
// allocate. The search is exact: it returns the nearest enabled item, and among equally near
// colours the one its walk meets first (near side of every split first), so that a colour
// exactly between two palette entries always goes the same way, whatever sped the search up.
// Equal colours share one leaf and are chained by index (twin), so disabling one of them leaves
// the others reachable. Error diffusion asks once per pixel, usually for a colour close to a
// known palette entry; for that case each item can also list the others by distance, and a
// search from such a guess reads only the few entries that could be nearer.
#include "sorbex.h"

#include <algorithm>
#include <cassert>
#include <cstring>

void kc_luminance_transform(kcolor* k)
{
    const int l = kc_luminance(*k);
    k->a[0] = k->a[1] = k->a[2] = l;
}

void kc_srgb_transform(kcolor* k)
{
    const Gif_Color c = kcolor_to_rgb8(*k);
    // Times 128 exactly (at most 32640), so that distances keep the order of sRGB ones.
    k->a[0] = c.red << 7;
    k->a[1] = c.green << 7;
    k->a[2] = c.blue << 7;
}

void kd3_init(kd3_tree* kd3, void (*transform)(kcolor*))
{
    kd3->tree = nullptr;
    kd3->tree_capacity = 0;
    kd3->disabled = -1;
    kd3->items_capacity = 256;
    kd3->items = Gt_NEW(kd3_item, kd3->items_capacity);
    kd3->nitems = 0;
    kd3->maxdepth = 0;
    kd3->transform = transform;
    kd3->xradius = nullptr;
    kd3->twin = nullptr;
    kd3->neighbours = nullptr;
}

void kd3_cleanup(kd3_tree* kd3)
{
    free(kd3->tree);
    free(kd3->items);
    free(kd3->xradius);
    free(kd3->twin);
    free(kd3->neighbours);
    kd3->tree = nullptr;
    kd3->neighbours = nullptr;
    kd3->items = nullptr;
    kd3->xradius = nullptr;
    kd3->twin = nullptr;
    kd3->nitems = kd3->items_capacity = kd3->tree_capacity = 0;
}

void kd3_add_transformed(kd3_tree* kd3, const kcolor* k)
{
    if (kd3->nitems == kd3->items_capacity) {
        kd3->items_capacity *= 2;
        kd3->items = Gt_RENEW(kd3->items, kd3_item, kd3->items_capacity);
    }
    kd3->items[kd3->nitems].k = *k;
    kd3->items[kd3->nitems].link = kd3->nitems;
    ++kd3->nitems;
}

void kd3_add8g(kd3_tree* kd3, int r, int g, int b)
{
    kcolor k = kcolor_from_rgb8(r, g, b);
    if (kd3->transform)
        kd3->transform(&k);
    kd3_add_transformed(kd3, &k);
}

namespace {

struct build_item {
    kcolor k;
    int32_t index;
};

struct builder {
    kd3_tree* kd3;
    build_item* items;
};

// Builds the subtree over items [first, end) at node n and returns the first node after it.
int build_subtree(builder* b, int first, int end, int n, int depth)
{
    kd3_tree* kd3 = b->kd3;
    if (depth > kd3->maxdepth)
        kd3->maxdepth = depth;
    while (n >= kd3->tree_capacity) {
        kd3->tree_capacity *= 2;
        kd3->tree = Gt_RENEW(kd3->tree, kd3_node, kd3->tree_capacity);
    }
    if (end - first <= 1) {
        kd3->tree[n].pivot = end > first ? b->items[first].index : -1;
        kd3->tree[n].offset = -1;
        return n + 1;
    }
    const int axis = depth % 3;
    std::sort(b->items + first, b->items + end, [axis](const build_item& x, const build_item& y) {
        return x.k.a[axis] < y.k.a[axis] || (x.k.a[axis] == y.k.a[axis] && x.index < y.index);
    });
    auto value = [b, axis](int i) { return b->items[i].k.a[axis]; };
    // Split near the median but never between equal values, so that every item on the left
    // lies at or below the pivot and every item on the right strictly above it.
    const int m = first + (end - first) / 2;
    int c = m;
    while (c > first && value(c) == value(c - 1))
        --c;
    if (c == first) {
        c = m + 1;
        while (c < end && value(c) == value(c - 1))
            ++c;
    }
    const int pivot = c < end ? value(c - 1) + ((value(c) - value(c - 1)) >> 1) : value(first);
    const int right = build_subtree(b, first, c, n + 1, depth + 1);
    kd3->tree[n].pivot = pivot;
    kd3->tree[n].offset = right - n;
    return build_subtree(b, c, end, right, depth + 1);
}

} // namespace

void kd3_build(kd3_tree* kd3)
{
    assert(!kd3->tree);
    kd3->tree_capacity = 256;
    kd3->tree = Gt_NEW(kd3_node, kd3->tree_capacity);
    kd3->maxdepth = 0;
    const int n = kd3->nitems;
    kd3->twin = Gt_NEW(int32_t, n > 0 ? n : 1);
    build_item* items = Gt_NEW(build_item, n > 0 ? n : 1);
    for (int i = 0; i < n; ++i) {
        items[i].k = kd3->items[i].k;
        items[i].index = i;
        kd3->twin[i] = -1;
    }
    auto colour_less = [](const build_item& x, const build_item& y) {
        for (int c = 0; c < 3; ++c)
            if (x.k.a[c] != y.k.a[c])
                return x.k.a[c] < y.k.a[c];
        return x.index < y.index;
    };
    std::sort(items, items + n, colour_less);
    // Keep the lowest index of each colour in the tree and chain the others behind it.
    int unique = 0;
    int run_last = -1;
    for (int i = 0; i < n; ++i) {
        if (unique > 0 && memcmp(&items[i].k, &items[unique - 1].k, sizeof(kcolor)) == 0) {
            kd3->twin[run_last] = items[i].index;
            run_last = items[i].index;
            continue;
        }
        items[unique++] = items[i];
        run_last = items[i].index;
    }
    builder b { kd3, items };
    build_subtree(&b, 0, unique, 0, 0);
    assert(kd3->maxdepth < 32);
    free(items);
}

void kd3_build_xradius(kd3_tree* kd3)
{
    if (kd3->xradius)
        return;
    const int n = kd3->nitems;
    kd3->xradius = Gt_NEW(uint32_t, n > 0 ? n : 1);
    // Row i lists every other item by distance from item i, nearest first (equal distances by
    // index), so the search from a good guess only looks at items that could beat it.
    const size_t row = size_t(n > 1 ? n - 1 : 1);
    kd3->neighbours = Gt_NEW(kd3_neighbour, size_t(n > 0 ? n : 1) * row);
    for (int i = 0; i < n; ++i) {
        kd3_neighbour* list = kd3->neighbours + size_t(i) * row;
        int k = 0;
        for (int j = 0; j < n; ++j)
            if (j != i)
                list[k++] = { kc_distance(kd3->items[i].k, kd3->items[j].k), j };
        std::sort(list, list + k, [](const kd3_neighbour& a, const kd3_neighbour& b) {
            return a.dist < b.dist || (a.dist == b.dist && a.index < b.index);
        });
        kd3->xradius[i] = k > 0 ? list[0].dist >> 2 : 0xFFFFFFFFU;
    }
}

namespace {

// The first enabled item of a leaf's chain of equal colours, or -1.
int enabled_twin(const kd3_tree* kd3, int i)
{
    for (; i >= 0; i = kd3->twin[i])
        if (kd3->items[i].link == i)
            return i;
    return -1;
}

// The best item offered so far, and whether another colour was exactly as near (then only the
// plain walk's order can say which one wins). Of equal colours the lowest index counts, as in
// the tree's chains.
struct nearest {
    int best;
    uint32_t best_dist;
    bool tied;

    void offer(const kd3_tree* kd3, int i, uint32_t dist)
    {
        if (dist < best_dist) {
            best = i;
            best_dist = dist;
            tied = false;
        } else if (dist == best_dist && i != best) {
            if (memcmp(&kd3->items[i].k, &kd3->items[best].k, sizeof(kcolor)) != 0)
                tied = true;
            else if (i < best)
                best = i;
        }
    }
};

} // namespace

int kd3_closest_near(const kd3_tree* kd3, const kcolor* k, int guess)
{
    assert(kd3->neighbours && unsigned(guess) < unsigned(kd3->nitems));
    if (kd3->items[guess].link != guess)
        return kd3_closest_transformed(kd3, k);
    // An item at least as near to k as the guess lies within twice the guess's distance of the
    // guess (triangle inequality), so the guess's sorted neighbours can stop there.
    const uint32_t d0 = kc_distance(kd3->items[guess].k, *k);
    const uint64_t reach = 4 * uint64_t(d0);
    const kd3_neighbour* list = kd3->neighbours + size_t(guess) * size_t(kd3->nitems - 1);
    nearest near { guess, d0, false };
    for (int n = 0; n < kd3->nitems - 1 && list[n].dist <= reach; ++n) {
        // Far from every palette colour the list is long; the tree is quicker there.
        if (n == 48)
            return kd3_closest_transformed_from(kd3, k, near.best);
        const int i = list[n].index;
        if (kd3->items[i].link != i)
            continue;
        near.offer(kd3, i, kc_distance(kd3->items[i].k, *k));
    }
    // Every item as near as the best lies within reach, so a tie was seen if there is one.
    return near.tied ? kd3_closest_transformed(kd3, k) : near.best;
}

void kd3_disable(kd3_tree* kd3, int i)
{
    assert(unsigned(i) < unsigned(kd3->nitems));
    if (kd3->items[i].link < 0)
        return;
    kd3->items[i].link = kd3->disabled;
    kd3->disabled = -i - 2;
}

void kd3_enable(kd3_tree* kd3, int i)
{
    assert(unsigned(i) < unsigned(kd3->nitems));
    int32_t* p = &kd3->disabled;
    while (*p != -1) {
        if (*p == -i - 2) {
            *p = kd3->items[i].link;
            kd3->items[i].link = i;
            return;
        }
        p = &kd3->items[-*p - 2].link;
    }
}

void kd3_enable_all(kd3_tree* kd3)
{
    int32_t next = kd3->disabled;
    while (next != -1) {
        const int i = -next - 2;
        next = kd3->items[i].link;
        kd3->items[i].link = i;
    }
    kd3->disabled = -1;
}

namespace {

// One depth-first walk, the target's side of every split first, with the far sides not taken
// on the way down kept with the squared distance from the target to their splitting plane (a
// lower bound for every item beyond it). In order mode a far side is entered only when that
// plane is strictly nearer than the best so far: an item beyond it could at most tie, and the
// item met first keeps a tie, which makes the answer the plain walk's. Otherwise the search
// starts from a guess (a good one makes the first bound tight, so most subtrees are never
// entered) and also enters sides exactly as near as the best, so that every tie is seen.
nearest walk(const kd3_tree* kd3, const kcolor* k, int guess, bool in_order)
{
    assert(kd3->tree);
    struct pending {
        int32_t node;
        int32_t depth;
        uint32_t bound;
    } stack[32];
    int stackpos = 0;
    nearest near { -1, 0xFFFFFFFFU, false };
    if (guess >= 0 && guess < kd3->nitems && kd3->items[guess].link == guess)
        near.offer(kd3, guess, kc_distance(kd3->items[guess].k, *k));
    auto reachable = [&near, in_order](uint32_t bound) {
        return bound < near.best_dist || (!in_order && bound == near.best_dist);
    };
    int node = 0;
    int depth = 0;
    while (true) {
        const kd3_node* nd = &kd3->tree[node];
        if (nd->offset > 0) {
            const int32_t delta = k->a[depth % 3] - nd->pivot;
            const uint32_t bound = uint32_t(delta * delta);
            // The best only gets nearer, so a side already out of reach stays out of reach.
            if (reachable(bound)) {
                assert(stackpos < 32);
                stack[stackpos].node = delta < 0 ? node + nd->offset : node + 1;
                stack[stackpos].depth = depth + 1;
                stack[stackpos].bound = bound;
                ++stackpos;
            }
            node = delta < 0 ? node + 1 : node + nd->offset;
            ++depth;
            continue;
        }
        const int i = enabled_twin(kd3, nd->pivot);
        if (i >= 0)
            near.offer(kd3, i, kc_distance(kd3->items[i].k, *k));
        while (stackpos > 0 && !reachable(stack[stackpos - 1].bound))
            --stackpos;
        if (stackpos == 0)
            return near;
        --stackpos;
        node = stack[stackpos].node;
        depth = stack[stackpos].depth;
    }
}

} // namespace

int kd3_closest_transformed(const kd3_tree* kd3, const kcolor* k)
{
    return walk(kd3, k, -1, true).best;
}

int kd3_closest_transformed_from(const kd3_tree* kd3, const kcolor* k, int guess)
{
    // A tie between different colours is settled by the walk in order, whose order decides it.
    const nearest near = walk(kd3, k, guess, false);
    return near.tied ? kd3_closest_transformed(kd3, k) : near.best;
}

int kd3_closest(const kd3_tree* kd3, kcolor k)
{
    if (kd3->transform)
        kd3->transform(&k);
    return kd3_closest_transformed(kd3, &k);
}

int kd3_closest8(const kd3_tree* kd3, int r, int g, int b)
{
    return kd3_closest(kd3, kcolor_from_rgb8(r, g, b));
}
