// Per-object storage: a value kept beside any object under a text key, without changing the
// object's class. Values of a QObject go away when it is destroyed; other owners call
// removeAssociatedObjects when they go. Also the object/context-pointer bridges used for C
// callbacks.
#pragma once

#include <QString>

#include <any>
#include <memory>

class QObject;

void associateObject(const void *owner, const QString &key, std::any value);
void associateObject(QObject *owner, const QString &key, std::any value);
// The value, or an empty std::any when there is none.
std::any associatedObject(const void *owner, const QString &key);
void removeAssociatedObjects(const void *owner);

// An object as an opaque context pointer and back; the caller keeps the object alive.
template <class T> void *bridge_obj_to_ptr(T *obj)
{
    return static_cast<void *>(obj);
}
template <class T> T *bridge_ptr_to_obj(void *ptr)
{
    return static_cast<T *>(ptr);
}
