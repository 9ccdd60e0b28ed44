// The expression the capture helper evaluates in the loaded page to read its facts: the overview
// fragment (the title, the viewport, a description of the body element and its visible text, as JSON
// text within 5,000 characters, shortened in two steps when longer) and one fragment per visible
// region (header, nav, main, section, article, aside, footer and role="navigation" elements, in
// document order, at most 20, each description cut to 1,700 characters). It returns {fragments}.
#pragma once

namespace kovra::runtime::web {

inline constexpr const char* kPageFactsExpression = R"JS((() => {
  const cut = (s, n) => String(s == null ? '' : s).slice(0, n);
  const textOf = (el) => ((el && (el.innerText || el.textContent)) || '').replace(/\s+/g, ' ').trim();
  const visible = (el) => {
    const r = el.getBoundingClientRect(); const cs = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && cs.visibility !== 'hidden' && cs.display !== 'none';
  };
  const skip = ['SCRIPT', 'STYLE', 'NOSCRIPT', 'IFRAME', 'INPUT'];
  const describe = (el) => {
    const r = el.getBoundingClientRect(); const cs = getComputedStyle(el);
    const cls = el.getAttribute('class');
    const children = [];
    for (const c of el.children) {
      if (children.length >= 12) break;
      if (skip.includes(c.tagName)) continue;
      children.push({tag: c.tagName.toLowerCase(), text: cut(textOf(c), 80)});
    }
    return {tag: el.tagName.toLowerCase(), role: el.getAttribute('role') || '', id: cut(el.id, 60),
      class: typeof cls === 'string' ? cut(cls, 100) : '',
      rect: [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)],
      color: cs.color, background: cs.backgroundColor, font: cs.fontFamily, fontSize: cs.fontSize,
      display: cs.display, padding: cs.padding, gap: cs.gap, border: cs.border, borderRadius: cs.borderRadius,
      text: cut(textOf(el), 600), children};
  };
  const url = location.href;
  const title = document.title || '';
  const body = document.body || document.documentElement;
  const overview = {title, viewport: [innerWidth, innerHeight], body: describe(body),
    visibleText: cut(textOf(body), 1000), excerpt: true};
  let content = JSON.stringify(overview);
  if (content.length > 5000) {
    overview.title = cut(title, 200); overview.visibleText = cut(overview.visibleText, 300);
    overview.body.text = cut(overview.body.text, 200);
    overview.body.children = overview.body.children.map((c) => ({tag: c.tag, text: cut(c.text, 20)}));
    for (const k of ['color', 'background', 'font', 'padding', 'gap', 'border', 'borderRadius'])
      overview.body[k] = cut(overview.body[k], 60);
    content = JSON.stringify(overview);
  }
  if (content.length > 5000) {
    overview.title = cut(title, 50); overview.visibleText = cut(overview.visibleText, 100);
    overview.body = {tag: overview.body.tag, rect: overview.body.rect};
    content = JSON.stringify(overview);
  }
  const fragments = [{id: 'overview', label: title ? cut(title, 50) : 'Page overview', kind: 'DOM_REGION', url, content}];
  let i = 0;
  for (const el of document.querySelectorAll('header,nav,main,section,article,aside,footer,[role="navigation"]')) {
    if (i >= 20) break;
    if (!visible(el)) continue;
    const name = el.getAttribute('aria-label') || el.id || cut(textOf(el), 35);
    fragments.push({id: 'region-' + i, label: cut(el.tagName.toLowerCase() + ' ' + name, 50), kind: 'DOM_REGION',
      url, content: cut(JSON.stringify(describe(el)), 1700)});
    i++;
  }
  return {fragments};
})())JS";

}  // namespace kovra::runtime::web
