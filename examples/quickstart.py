"""A first look at tal_quorn: the package, its members and its exceptions."""

import tal_quorn


def main() -> None:
    print("tal_quorn members:")
    for name in tal_quorn.__all__:
        print("  ", name)
    print("exception hierarchy:")
    for name in tal_quorn.__all__:
        obj = getattr(tal_quorn, name)
        if isinstance(obj, type) and issubclass(obj, BaseException):
            bases = ", ".join(b.__name__ for b in obj.__bases__)
            print(f"   {name}({bases})")


if __name__ == "__main__":
    main()
