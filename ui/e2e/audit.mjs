// Accessibility audit of whatever the page shows, with axe-core: the WCAG 2.1
// A and AA rules and axe's best practices. Only serious and critical findings
// count as failures; the rest are left to judgement.

import { AxeBuilder } from '@axe-core/playwright';

export const AUDIT_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];
const FAILING = new Set(['serious', 'critical']);

// Findings taken as they are, each with its rule, the selector of the
// elements it is taken for and the reason; they are listed in the run's
// summary so they stay in sight. None at present.
export const WAIVED = [];

// Entry animations fade cards in; a colour read halfway through one is not
// the colour the user ends up with. Endless ones (busy bars) are left running.
async function settle(page) {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  );
}

function nodeLine(node) {
  const target = node.target.map((t) => (Array.isArray(t) ? t.join(' >>> ') : t)).join(' ');
  const contrast = node.any.find((c) => c.id === 'color-contrast')?.data;
  const why = contrast?.contrastRatio
    ? `${contrast.contrastRatio}:1, ${contrast.fgColor} on ${contrast.bgColor}, needs ${contrast.expectedContrastRatio}`
    : (node.failureSummary ?? '').split('\n').slice(1).join(' ').trim();
  return { target, why };
}

// The serious and critical violations on the page as it is now, flattened to
// one entry per rule and node.
// Waived ones come back marked with the reason.
export async function auditPage(page) {
  await settle(page);
  const result = await new AxeBuilder({ page }).withTags(AUDIT_TAGS).analyze();
  const out = [];
  for (const v of result.violations.filter((x) => FAILING.has(x.impact))) {
    for (const n of v.nodes) {
      const finding = { rule: v.id, impact: v.impact, help: v.help, ...nodeLine(n) };
      for (const w of WAIVED.filter((x) => x.rule === v.id)) {
        const selector = n.target.at(-1);
        if (typeof selector === 'string' && (await page.locator(selector).evaluate((el, s) => el.matches(s), w.selector))) {
          finding.waived = w.why;
        }
      }
      out.push(finding);
    }
  }
  return out;
}

// A report grouped by rule, then by screen, one node a line.
export function formatReport(findings) {
  const byRule = new Map();
  for (const f of findings) {
    if (!byRule.has(f.rule)) byRule.set(f.rule, { head: f, screens: new Map() });
    const screens = byRule.get(f.rule).screens;
    if (!screens.has(f.screen)) screens.set(f.screen, []);
    screens.get(f.screen).push(f);
  }
  const lines = [];
  for (const [rule, { head, screens }] of byRule) {
    const count = [...screens.values()].reduce((n, list) => n + list.length, 0);
    lines.push(`${rule} (${head.impact}, ${count} nodes on ${screens.size} screens): ${head.help}`);
    for (const [screen, list] of screens) {
      lines.push(`  ${screen}`);
      for (const f of list) lines.push(`    ${f.target}${f.why ? `  -- ${f.why}` : ''}`);
    }
  }
  return lines.join('\n');
}
