#include "merge_patch.h"

namespace standin {

int depth(json_t *value, int limit) {
    if (limit < 0)
        return 1;
    int deepest = 0;
    if (json_is_object(value)) {
        const char *key;
        json_t *member;
        json_object_foreach(value, key, member) {
            int d = depth(member, limit - 1);
            deepest = d > deepest ? d : deepest;
        }
        return 1 + deepest;
    }
    if (json_is_array(value)) {
        size_t i;
        json_t *member;
        json_array_foreach(value, i, member) {
            int d = depth(member, limit - 1);
            deepest = d > deepest ? d : deepest;
        }
        return 1 + deepest;
    }
    return 0;
}

void merge(json_t *target, json_t *patch) {
    const char *key;
    json_t *value;
    json_object_foreach(patch, key, value) {
        if (json_is_null(value)) {
            json_object_del(target, key);
        } else if (json_is_object(value)) {
            json_t *inner = json_object_get(target, key);
            if (!json_is_object(inner)) {
                inner = json_object();
                json_object_set_new(target, key, inner);
            }
            merge(inner, value);
        } else {
            json_object_set_new(target, key, json_deep_copy(value));
        }
    }
}

} // namespace standin
