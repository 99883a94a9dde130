import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { makeTranslator } from '../i18n';
import { DeleteDialog } from './DeleteDialog';

afterEach(cleanup);

describe('DeleteDialog', () => {
  it.each([
    ['en', false, 'Delete (3)'],
    ['en', true, 'Delete (3)'],
    ['bn', true, 'মুছুন (৩)'],
  ])('%s, files too: %s', (language, tick, title) => {
    const onConfirm = vi.fn();
    const t = makeTranslator(language);
    render(<DeleteDialog t={t} names={['a.iso', 'b.iso', 'c.iso']} onCancel={vi.fn()} onConfirm={onConfirm} />);
    expect(screen.getByRole('dialog', { name: title })).toBeTruthy();
    const box = screen.getByRole('checkbox', { name: t('alsoDeleteFile') }) as HTMLInputElement;
    expect(box.checked).toBe(false);
    if (tick) fireEvent.click(box);
    fireEvent.click(screen.getByRole('button', { name: t('delete') }));
    expect(onConfirm).toHaveBeenCalledWith(tick);
  });

  it.each([
    ['en', 'Delete (1)', ['a.iso'], ['a.iso'], null],
    ['en', 'Delete (3)', ['a.iso', 'b.iso', 'c.iso'], ['a.iso', 'b.iso', 'c.iso'], null],
    ['en', 'Delete (4)', ['a.iso', 'b.iso', 'c.iso', 'd.iso'], ['a.iso', 'b.iso', 'c.iso'], 'and 1 more'],
    ['en', 'Delete (40)', Array.from({ length: 40 }, (_, i) => `f${i}.bin`), ['f0.bin', 'f1.bin', 'f2.bin'], 'and 37 more'],
    // Bengali counts in Bengali digits, as its sentences write them.
    ['bn', 'মুছুন (৫)', ['a.iso', 'b.iso', 'c.iso', 'd.iso', 'e.iso'], ['a.iso', 'b.iso', 'c.iso'], 'আরও ২টি'],
    ['bn', 'মুছুন (২০০২)', Array.from({ length: 2002 }, (_, i) => `f${i}.bin`), ['f0.bin', 'f1.bin', 'f2.bin'], 'আরও ১৯৯৯টি'],
  ])('%s: titled %s, the first names listed', (language, heading, names, listed, more) => {
    render(<DeleteDialog t={makeTranslator(language)} names={names} onCancel={vi.fn()} onConfirm={vi.fn()} />);
    const dialog = screen.getByRole('dialog');
    expect(screen.getByRole('heading').textContent).toBe(heading);
    expect([...dialog.querySelectorAll('.delete-names li')].map((li) => li.textContent)).toEqual(listed);
    expect(dialog.querySelector('.delete-more')?.textContent ?? null).toBe(more);
  });

  it('Cancel and Escape close without confirming', () => {
    const onCancel = vi.fn();
    const onConfirm = vi.fn();
    render(<DeleteDialog t={makeTranslator('en')} names={['a.iso']} onCancel={onCancel} onConfirm={onConfirm} />);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onCancel).toHaveBeenCalledTimes(2);
    expect(onConfirm).not.toHaveBeenCalled();
  });
});
