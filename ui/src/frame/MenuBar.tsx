// The top bar's drop-down menus: disclosure elements whose bodies are columns of buttons. A press
// outside closes every menu; a click inside closes the other menus (and its own when an item was hit).

import { useEffect, useRef } from "react";

export interface MenuItem {
  label: string;
  disabled: boolean;
  run: () => void;
}

export interface Menu {
  title: string;
  items: MenuItem[];
}

export function MenuBar({ menus }: { menus: Menu[] }) {
  const nav = useRef<HTMLElement>(null);

  const closeAll = (except?: Element | null) => {
    nav.current?.querySelectorAll("details[open]").forEach((menu) => {
      if (menu !== except) menu.removeAttribute("open");
    });
  };

  useEffect(() => {
    const onPointerDown = (event: PointerEvent | MouseEvent) => {
      if (nav.current && !nav.current.contains(event.target as Node)) closeAll();
    };
    document.addEventListener("pointerdown", onPointerDown);
    return () => document.removeEventListener("pointerdown", onPointerDown);
  }, []);

  return (
    <nav
      ref={nav}
      className="menu-bar"
      aria-label="เมนูหลัก"
      onClick={(event) => {
        const target = event.target as Element;
        const menu = target.closest("details");
        closeAll(target.closest(".menu-item") ? null : menu);
      }}
      onKeyDown={(event) => {
        if (event.key === "Escape") closeAll();
      }}
    >
      {menus.map((menu) => (
        <details key={menu.title} className="menu">
          <summary>{menu.title}</summary>
          <div className="menu-body">
            {menu.items.map((item) => (
              <button
                key={item.label}
                type="button"
                className="menu-item"
                disabled={item.disabled}
                onClick={item.run}
              >
                {item.label}
              </button>
            ))}
          </div>
        </details>
      ))}
    </nav>
  );
}
